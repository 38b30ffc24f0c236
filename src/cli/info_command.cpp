#include <nlohmann/json.hpp>

#include "command.h"
#include "console.h"
#include "messages.h"
#include "pkcs12/pfx_encode.h"
#include "printable.h"

namespace pfx::cli {

namespace {

// Keys come out sorted, as they always have.
using Json = nlohmann::json;

std::string plural(std::int64_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string describe(const EncryptionInfo& encryption)
{
    std::string line = encryption.scheme + ": " + encryption.cipher;
    if (!encryption.kdf.empty())
        line += ", " + encryption.kdf + (encryption.prf.empty() ? "" : " with " + encryption.prf);
    if (encryption.iterations > 0)
        line += ", " + plural(encryption.iterations, "iteration", "iterations");
    if (encryption.scrypt_n > 0) {
        line += ", N=" + std::to_string(encryption.scrypt_n) + " r=" + std::to_string(encryption.scrypt_r) +
                " p=" + std::to_string(encryption.scrypt_p);
    }
    if (encryption.salt_length > 0)
        line += ", " + std::to_string(encryption.salt_length) + "-byte salt";
    return printable(line);
}

const char* name_of(BagKind kind)
{
    switch (kind) {
    case BagKind::key: return "key";
    case BagKind::shrouded_key: return "shrouded key";
    case BagKind::certificate: return "certificate";
    case BagKind::crl: return "CRL";
    case BagKind::secret: return "secret";
    case BagKind::nested: return "nested contents";
    case BagKind::other: return "other";
    case BagKind::nested_too_deeply: return "contents nested too deeply";
    }
    return "other";
}

const char* name_of(PartKind kind)
{
    switch (kind) {
    case PartKind::data: return "data";
    case PartKind::encrypted: return "encrypted";
    case PartKind::enveloped: return "enveloped";
    case PartKind::other: return "other";
    }
    return "other";
}

// "; friendly name "..."; local key ID ..." for whatever of the two an entry has.
std::string names(const std::optional<std::string>& friendly_name, const std::string& local_key_id)
{
    std::string text;
    if (friendly_name)
        text += "; friendly name \"" + printable(*friendly_name) + "\"";
    if (!local_key_id.empty())
        text += "; local key ID " + local_key_id;
    return text;
}

std::string key_line(const KeyInfo& key)
{
    if (key.algorithm.empty())
        return "could not be opened: " + printable(key.failure);
    std::string line = printable(key.algorithm) + ", " + std::to_string(key.bits) + " bits";
    if (!key.group.empty())
        line += " (" + printable(key.group) + ")";
    return line;
}

std::string upgrade_offer()
{
    const Pkcs12Protection& p = strongest_protection;
    return "'pfx-converter-cli upgrade' would replace it with PBES2 (AES-256-CBC, PBKDF2-HMAC-SHA256, " +
           std::to_string(p.encryption_salt_length) + "-byte salts) and an HMAC-SHA-256 MAC, " +
           std::to_string(p.iterations) + " iterations each.";
}

// Every string that came from the bundle goes through printable(), so that no name can act on the terminal.
std::string as_text(const std::string& name, const PfxReport& report)
{
    std::string out = "Bundle: " + printable(name) + "\n";
    if (report.mac) {
        out += "Integrity: MAC with " + printable(report.mac->digest) + ", " +
               plural(report.mac->iterations, "iteration", "iterations") + ", " +
               std::to_string(report.mac->salt_length) + "-byte salt\n";
    } else {
        out += "Integrity: no MAC\n";
    }
    out += "Contents:\n";
    int number = 0;
    for (const PartInfo& part : report.parts) {
        out += "  " + std::to_string(++number) + ". ";
        if (part.kind == PartKind::encrypted)
            out +=
                "encrypted with " + (part.encryption ? describe(*part.encryption) : std::string("an unknown scheme"));
        else if (part.kind == PartKind::data)
            out += "not encrypted";
        else if (part.kind == PartKind::enveloped)
            out += "encrypted for a public key (cannot be opened with a password)";
        else
            out += "of an unknown type";
        out += "\n";
        for (const BagInfo& bag : part.bags) {
            out += "     " + std::string(static_cast<std::size_t>(bag.depth) * 2, ' ') + "- " + name_of(bag.kind);
            if (bag.kind == BagKind::certificate || bag.kind == BagKind::other)
                out += " (" + printable(bag.type) + ")";
            if (bag.encryption)
                out += ", " + describe(*bag.encryption);
            out += names(bag.friendly_name, bag.local_key_id) + "\n";
        }
    }
    if (report.keys.empty()) {
        out += "Private key: none\n";
    } else {
        out += "Private key: " + key_line(report.keys.front()) + "\n";
        if (report.keys.size() > 1) {
            out += "Further private keys: " + std::to_string(report.keys.size() - 1) + "\n";
            for (std::size_t index = 1; index < report.keys.size(); ++index) {
                const KeyInfo& key = report.keys[index];
                out += "  " + std::to_string(index + 1) + ". " + key_line(key) +
                       names(key.friendly_name, key.local_key_id) + "\n";
            }
        }
    }
    out += "Certificates: " + std::to_string(report.certificates.size()) + "\n";
    number = 0;
    for (const CertificateInfo& certificate : report.certificates) {
        out += "  " + std::to_string(++number) + ". " +
               (certificate.is_key_certificate ? "the key's certificate" : "further certificate") +
               (certificate.java_trusted ? " (a Java trusted-certificate entry)" : "") + "\n";
        out += "     Subject:       " + printable(certificate.subject) + "\n";
        out += "     Issuer:        " + printable(certificate.issuer) + "\n";
        out += "     Valid:         " + certificate.not_before + " to " + certificate.not_after + "\n";
        out += "     Serial:        " + certificate.serial + "\n";
        out += "     SHA-256:       " + certificate.sha256_fingerprint + "\n";
        if (certificate.friendly_name)
            out += "     Friendly name: \"" + printable(*certificate.friendly_name) + "\"\n";
        if (!certificate.local_key_id.empty())
            out += "     Local key ID:  " + certificate.local_key_id + "\n";
    }
    if (!report.others.empty()) {
        out += "Other entries: " + std::to_string(report.others.size()) + "\n";
        number = 0;
        for (const OtherEntryInfo& other : report.others) {
            out += "  " + std::to_string(++number) + ". " + other.kind + " (" + printable(other.type) + ")" +
                   names(other.friendly_name, other.local_key_id) + "\n";
        }
    }
    const std::string uncarried = report.uncarried.describe(true);
    if (!uncarried.empty())
        out += "Not carried by a conversion: " + uncarried + " (an upgrade is refused; PEM keeps the first key)\n";
    if (report.legacy_findings.empty()) {
        out += "Protection: up to date.\n";
    } else {
        out += "Legacy protection:\n";
        for (const std::string& finding : report.legacy_findings)
            out += "  - " + printable(finding) + "\n";
        out += upgrade_offer() + "\n";
    }
    return out;
}

Json as_json(const std::optional<EncryptionInfo>& encryption)
{
    if (!encryption)
        return nullptr;
    Json json{{"scheme", encryption->scheme},
              {"cipher", encryption->cipher},
              {"kdf", encryption->kdf},
              {"prf", encryption->prf},
              {"iterations", encryption->iterations},
              {"salt_length", encryption->salt_length}};
    if (encryption->scrypt_n > 0)
        json["scrypt"] = {{"n", encryption->scrypt_n}, {"r", encryption->scrypt_r}, {"p", encryption->scrypt_p}};
    return json;
}

Json as_json(const std::optional<std::string>& name)
{
    return name ? Json(*name) : Json(nullptr);
}

Json as_json(const KeyInfo& key)
{
    Json json{{"algorithm", key.algorithm}, {"bits", key.bits}, {"group", key.group}};
    json["friendly_name"] = as_json(key.friendly_name);
    json["local_key_id"] = key.local_key_id;
    json["encrypted"] = key.encrypted;
    if (!key.failure.empty())
        json["failure"] = key.failure;
    return json;
}

std::string as_json(const std::string& name, const PfxReport& report)
{
    Json root;
    root["file"] = name;
    root["mac"] = report.mac ? Json{{"digest", report.mac->digest},
                                    {"iterations", report.mac->iterations},
                                    {"salt_length", report.mac->salt_length}}
                             : Json(nullptr);
    Json parts = Json::array();
    for (const PartInfo& part : report.parts) {
        Json bags = Json::array();
        for (const BagInfo& bag : part.bags) {
            bags.push_back({{"type", name_of(bag.kind)},
                            {"bag_type", bag.type},
                            {"depth", bag.depth},
                            {"encryption", as_json(bag.encryption)},
                            {"friendly_name", as_json(bag.friendly_name)},
                            {"local_key_id", bag.local_key_id}});
        }
        parts.push_back({{"type", name_of(part.kind)}, {"encryption", as_json(part.encryption)}, {"bags", bags}});
    }
    root["contents"] = parts;
    root["private_key"] = report.keys.empty() ? Json(nullptr) : as_json(report.keys.front());
    Json keys = Json::array();
    for (const KeyInfo& key : report.keys)
        keys.push_back(as_json(key));
    root["private_keys"] = keys;
    Json certificates = Json::array();
    for (const CertificateInfo& certificate : report.certificates) {
        certificates.push_back({{"key_certificate", certificate.is_key_certificate},
                                {"subject", certificate.subject},
                                {"issuer", certificate.issuer},
                                {"not_before", certificate.not_before},
                                {"not_after", certificate.not_after},
                                {"serial", certificate.serial},
                                {"sha256_fingerprint", certificate.sha256_fingerprint},
                                {"friendly_name", as_json(certificate.friendly_name)},
                                {"local_key_id", certificate.local_key_id},
                                {"java_trusted", certificate.java_trusted}});
    }
    root["certificates"] = certificates;
    Json others = Json::array();
    for (const OtherEntryInfo& other : report.others) {
        others.push_back({{"kind", other.kind},
                          {"type", other.type},
                          {"friendly_name", as_json(other.friendly_name)},
                          {"local_key_id", other.local_key_id}});
    }
    root["other_entries"] = others;
    root["not_carried"] = report.uncarried.describe(true);
    root["legacy_findings"] = report.legacy_findings;
    root["upgrade_recommended"] = !report.legacy_findings.empty();
    // Bytes that are not UTF-8 (a file name on POSIX, a damaged string in a certificate) come out as U+FFFD
    // rather than stopping the report.
    return printable_json(root.dump(4, ' ', false, Json::error_handler_t::replace)) + "\n";
}

}  // namespace

int run(const InfoInvocation& invocation)
{
    const std::variant<std::optional<SecretBytes>, int> password =
        bundle_password({invocation.input, invocation.password, invocation.max_seconds});
    if (const int* ended = std::get_if<int>(&password))
        return *ended;
    std::variant<PfxReport, LoadFailure> loaded = [&] {
        TerminalProgress progress("opening the bundle", invocation.max_seconds);
        return load_report(invocation.input, std::get<0>(password), &progress);
    }();
    if (const auto* failure = std::get_if<LoadFailure>(&loaded)) {
        say(messages::load_failed(*failure));
        return exit_failed;
    }
    const PfxReport& report = std::get<PfxReport>(loaded);
    const std::string name = file_name_text(invocation.input);
    try {
        write_stdout(invocation.json ? as_json(name, report) : as_text(name, report));
    } catch (const ConsoleError& failure) {
        say(failure.what());
        return exit_failed;
    }
    return exit_done;
}

}  // namespace pfx::cli
