#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "audit/targets.h"
#include "audit_report.h"
#include "command.h"
#include "console.h"
#include "messages.h"
#include "pkcs12/pfx_encode.h"
#include "printable.h"
#include "text/text.h"

namespace pfx::cli {

namespace {

// Keys come out sorted, as they always have.
using Json = nlohmann::json;

std::string describe(const EncryptionInfo& encryption)
{
    std::string line = encryption.scheme + ": " + encryption.cipher;
    if (!encryption.kdf.empty())
        line += ", " + encryption.kdf + (encryption.prf.empty() ? "" : " with " + encryption.prf);
    if (encryption.iterations > 0)
        line += ", " + count_of(encryption.iterations, "iteration", "iterations");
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

// "; Windows key provider: CSP "...", local machine key set" for whichever of the two a key has.
std::string provider_text(const KeyInfo& key)
{
    std::string text;
    if (key.csp_name)
        text += "CSP \"" + printable(*key.csp_name) + "\"";
    if (key.local_machine_keyset)
        text += std::string(text.empty() ? "" : ", ") + "local machine key set";
    return text.empty() ? text : "; Windows key provider: " + text;
}

std::string upgrade_offer()
{
    const Pkcs12Protection& p = strongest_protection;
    return "'pfx-converter-cli upgrade' would replace it with PBES2 (AES-256-CBC, PBKDF2-HMAC-SHA256, " +
           std::to_string(p.encryption_salt_length) + "-byte salts) and an HMAC-SHA-256 MAC, " +
           std::to_string(p.iterations) + " iterations each.";
}

// What info writes, gathered and written in pieces of about this size, so that a bundle of any size is described
// without its whole description in memory.
constexpr std::size_t piece_size = 64 * 1024;

// Standard output, written a piece at a time. `escape` makes each piece safe for a terminal; pieces end between
// characters, so that escaping them one by one is escaping the whole.
class PieceWriter {
public:
    explicit PieceWriter(std::string (*escape)(std::string_view)) : escape_(escape) {}

    void add(std::string_view text)
    {
        pending_ += text;
        if (pending_.size() >= piece_size)
            flush();
    }

    void flush()
    {
        if (!pending_.empty())
            write_stdout(escape_ != nullptr ? escape_(pending_) : pending_);
        pending_.clear();
    }

private:
    std::string (*escape_)(std::string_view);
    std::string pending_;
};

// "sha256WithRSAEncryption", and the digest beside an algorithm whose name does not give it ("RSASSA-PSS (SHA256)").
std::string signature_text(const CertificateInfo& certificate)
{
    if (certificate.signature_algorithm.empty())
        return "unknown";
    std::string text = printable(certificate.signature_algorithm);
    const auto upper = [](std::string value) {
        std::transform(value.begin(), value.end(), value.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return value;
    };
    if (!certificate.signature_digest.empty() &&
        upper(certificate.signature_algorithm).find(upper(certificate.signature_digest)) == std::string::npos)
        text += " (" + printable(certificate.signature_digest) + ")";
    return text;
}

// Every string that came from the bundle goes through printable(), so that no name can act on the terminal.
// The judgement of the bundle as audit gives it, with the verdicts of the targets asked for.
struct Judged {
    audit::BundleAudit audit;
    std::vector<audit::TargetVerdict> verdicts;

    // "low-iterations: 2,048 for the MAC; ..." for each finding about the protection (weak_protection) or each of
    // the others.
    std::vector<std::string> phrases(bool weak_protection) const
    {
        std::vector<std::string> out;
        for (const audit::FindingReport& finding : audit.findings) {
            if (audit::is_weak_protection(finding.finding) != weak_protection)
                continue;
            const std::string detail = finding.full_detail();
            out.push_back(std::string(audit::finding_name(finding.finding)) + (detail.empty() ? "" : ": " + detail));
        }
        return out;
    }
};

void write_text(const std::string& name, const PfxInspection& inspection, const Judged& judged,
                std::chrono::sys_seconds now)
{
    PieceWriter out(nullptr);
    out.add("Bundle: " + printable(name) + "\n");
    if (const std::optional<MacInfo>& mac = inspection.mac(); mac && !mac->pbkdf2_prf.empty()) {
        out.add("Integrity: PBMAC1, HMAC with " + printable(mac->digest) + ", key from PBKDF2 with " +
                printable(mac->pbkdf2_prf) + ", " + count_of(mac->iterations, "iteration", "iterations") + ", " +
                std::to_string(mac->salt_length) + "-byte salt, " + std::to_string(mac->key_length) + "-byte key\n");
    } else if (mac) {
        out.add("Integrity: MAC with " + printable(mac->digest) + ", " +
                count_of(mac->iterations, "iteration", "iterations") + ", " + std::to_string(mac->salt_length) +
                "-byte salt\n");
    } else {
        out.add("Integrity: no MAC\n");
    }
    if (inspection.old_password_encoding()) {
        out.add("Password: in the encoding of OpenSSL before 1.1.0 (each byte of its UTF-8 as one character); an "
                "upgrade writes it the standard way\n");
    }
    out.add("Contents:\n");
    int number = 0;
    std::size_t others = 0;
    for (const Part& part : inspection.parts()) {
        std::string line = "  " + std::to_string(++number) + ". ";
        if (part.kind == PartKind::encrypted)
            line +=
                "encrypted with " + (part.encryption ? describe(*part.encryption) : std::string("an unknown scheme"));
        else if (part.kind == PartKind::data)
            line += "not encrypted";
        else if (part.kind == PartKind::enveloped)
            line += "encrypted for a public key (cannot be opened with a password)";
        else
            line += "of an unknown type";
        out.add(line + "\n");
        for (const Bag& bag : part.bags) {
            line = "     " + std::string(static_cast<std::size_t>(bag.depth) * 2, ' ') + "- " + name_of(bag.kind);
            if (bag.kind == BagKind::certificate || bag.kind == BagKind::other)
                line += " (" + printable(bag.type()) + ")";
            if (const EncryptionInfo* encryption = bag.encryption())
                line += ", " + describe(*encryption);
            out.add(line + names(bag.friendly_name(), local_key_id_text(bag)) + "\n");
            if (other_entry_of(bag))
                ++others;
        }
    }
    const std::vector<KeyInfo>& keys = inspection.keys();
    if (keys.empty()) {
        out.add("Private key: none\n");
    } else {
        out.add("Private key: " + key_line(keys.front()) + provider_text(keys.front()) + "\n");
        if (keys.size() > 1) {
            out.add("Further private keys: " + std::to_string(keys.size() - 1) + "\n");
            for (std::size_t index = 1; index < keys.size(); ++index) {
                const KeyInfo& key = keys[index];
                out.add("  " + std::to_string(index + 1) + ". " + key_line(key) +
                        names(key.friendly_name, key.local_key_id) + provider_text(key) + "\n");
            }
        }
    }
    out.add("Certificates: " + std::to_string(inspection.certificate_count()) + "\n");
    for (std::size_t index = 0; index < inspection.certificate_count(); ++index) {
        const CertificateInfo certificate = inspection.certificate(index);
        std::string lines = "  " + std::to_string(index + 1) + ". " +
                            (certificate.is_key_certificate ? "the key's certificate" : "further certificate") +
                            (certificate.java_trusted ? " (a Java trusted-certificate entry)" : "") + "\n";
        lines += "     Subject:       " + printable(certificate.subject) + "\n";
        lines += "     Issuer:        " + printable(certificate.issuer) + "\n";
        lines += "     Valid:         " + validity_text(certificate, now) + "\n";
        lines += "     Signature:     " + signature_text(certificate) + "\n";
        lines += "     Serial:        " + certificate.serial + "\n";
        lines += "     SHA-256:       " + certificate.sha256_fingerprint + "\n";
        if (certificate.friendly_name)
            lines += "     Friendly name: \"" + printable(*certificate.friendly_name) + "\"\n";
        if (!certificate.local_key_id.empty())
            lines += "     Local key ID:  " + certificate.local_key_id + "\n";
        out.add(lines);
    }
    if (others > 0) {
        out.add("Other entries: " + std::to_string(others) + "\n");
        number = 0;
        for (const Part& part : inspection.parts()) {
            for (const Bag& bag : part.bags) {
                if (const std::optional<OtherEntryInfo> other = other_entry_of(bag)) {
                    out.add("  " + std::to_string(++number) + ". " + other->kind + " (" + printable(other->type) + ")" +
                            names(other->friendly_name, other->local_key_id) + "\n");
                }
            }
        }
    }
    const std::string uncarried = inspection.uncarried().describe(true);
    if (!uncarried.empty())
        out.add("Not carried by a conversion: " + uncarried + " (an upgrade is refused; PEM keeps the first key)\n");
    const std::vector<std::string> legacy = judged.phrases(true);
    if (legacy.empty()) {
        out.add("Protection: up to date.\n");
    } else {
        out.add("Legacy protection:\n");
        for (const std::string& finding : legacy)
            out.add("  - " + printable(finding) + "\n");
        out.add(upgrade_offer() + "\n");
    }
    const std::vector<std::string> other_findings = judged.phrases(false);
    if (!other_findings.empty()) {
        out.add("Other findings:\n");
        for (const std::string& finding : other_findings)
            out.add("  - " + printable(finding) + "\n");
    }
    if (!judged.verdicts.empty()) {
        out.add("Targets:\n");
        for (const audit::TargetVerdict& verdict : judged.verdicts)
            out.add("  " + printable(target_verdict_text(verdict)) + "\n");
    }
    out.flush();
}

Json as_json(const std::optional<std::string>& name)
{
    return name ? Json(*name) : Json(nullptr);
}

// Text that is empty where there is nothing, as JSON: null then.
Json or_null(const std::string& text)
{
    return text.empty() ? Json(nullptr) : Json(text);
}

// nlohmann-json's own text of `value` as dump(4) writes it, standing at `level` levels of nesting: what the whole
// document's dump would hold at that place. Bytes that are not UTF-8 (a file name on POSIX, a damaged string in a
// certificate) come out as U+FFFD rather than stopping the report.
std::string dumped(const Json& value, std::size_t level)
{
    const std::string text = value.dump(4, ' ', false, Json::error_handler_t::replace);
    const std::string indent(level * 4, ' ');
    std::string out;
    out.reserve(text.size());
    // No string in JSON text holds a raw line feed: every one starts a line of the layout.
    for (const char character : text) {
        out += character;
        if (character == '\n')
            out += indent;
    }
    return out;
}

// One member of the document's outermost object, the member before it ended.
class JsonMembers {
public:
    explicit JsonMembers(PieceWriter& out) : out_(out) { out_.add("{"); }

    // A member whose value is small enough to make whole.
    void add(std::string_view key, const Json& value) { start(key, dumped(value, 1)); }

    // A member whose value is an array of `count` elements, each made by `element(index)` when it is written;
    // `element` may itself write (see begin_nested).
    template <typename Element>
    void add_array(std::string_view key, std::size_t count, Element&& element)
    {
        if (count == 0) {
            start(key, "[]");
            return;
        }
        start(key, "[");
        for (std::size_t index = 0; index < count; ++index) {
            out_.add(index == 0 ? "\n" : ",\n");
            out_.add(std::string(8, ' '));
            element(index);
        }
        out_.add("\n    ]");
    }

    void end() { out_.add("\n}\n"); }

private:
    void start(std::string_view key, std::string_view value)
    {
        out_.add(first_ ? "\n    " : ",\n    ");
        first_ = false;
        out_.add(Json(std::string(key)).dump());
        out_.add(": ");
        out_.add(value);
    }

    PieceWriter& out_;
    bool first_ = true;
};

Json bag_as_json(const Bag& bag)
{
    const EncryptionInfo* encryption = bag.encryption();
    return {{"type", name_of(bag.kind)},
            {"bag_type", bag.type()},
            {"depth", bag.depth},
            {"encryption",
             encryption_json(encryption != nullptr ? std::optional<EncryptionInfo>(*encryption) : std::nullopt)},
            {"friendly_name", as_json(bag.friendly_name())},
            {"local_key_id", or_null(local_key_id_text(bag))}};
}

// The same document as dump(4) of the whole would be, members in the order of their names, written a piece at a
// time: the certificates described one by one, each bag when it is written.
void write_json(const std::filesystem::path& path, const PfxInspection& inspection, const Judged& judged,
                std::chrono::sys_seconds now)
{
    const Json identity = bundle_json(path);
    PieceWriter out(printable_json);
    JsonMembers root(out);
    root.add_array("certificates", inspection.certificate_count(), [&](std::size_t index) {
        out.add(dumped(certificate_json(inspection.certificate(index), now), 2));
    });
    const std::vector<Part>& parts = inspection.parts();
    root.add_array("contents", parts.size(), [&](std::size_t index) {
        // { "bags": [...], "encryption": ..., "type": ... } at the third level, its bags at the fifth.
        const Part& part = parts[index];
        const std::string indent(12, ' ');
        out.add("{\n" + indent + "\"bags\": ");
        if (part.bags.empty()) {
            out.add("[]");
        } else {
            out.add("[");
            for (std::size_t bag = 0; bag < part.bags.size(); ++bag)
                out.add((bag == 0 ? "\n" : ",\n") + std::string(16, ' ') + dumped(bag_as_json(part.bags[bag]), 4));
            out.add("\n" + indent + "]");
        }
        out.add(",\n" + indent + "\"encryption\": " + dumped(encryption_json(part.encryption), 3));
        out.add(",\n" + indent + "\"type\": " + dumped(Json(part_kind_name(part.kind)), 3));
        out.add("\n" + std::string(8, ' ') + "}");
    });
    const FindingsJson findings = findings_json(judged.audit);
    root.add("details", findings.details);
    root.add("file", identity["file"]);
    root.add("findings", findings.names);
    const std::vector<std::string> legacy = judged.phrases(true);
    root.add("legacy_findings", legacy);
    const std::optional<MacInfo>& mac = inspection.mac();
    root.add("mac", mac_json(mac));
    root.add("not_carried", or_null(inspection.uncarried().describe(true)));
    root.add("old_password_encoding", inspection.old_password_encoding());
    std::vector<const Bag*> others;
    for (const Part& part : parts) {
        for (const Bag& bag : part.bags) {
            if (other_entry_of(bag))
                others.push_back(&bag);
        }
    }
    root.add_array("other_entries", others.size(), [&](std::size_t index) {
        const OtherEntryInfo other = *other_entry_of(*others[index]);
        out.add(dumped({{"kind", other.kind},
                        {"type", other.type},
                        {"friendly_name", as_json(other.friendly_name)},
                        {"local_key_id", or_null(other.local_key_id)}},
                       2));
    });
    if (identity.contains("path_bytes"))
        root.add("path_bytes", identity["path_bytes"]);
    const std::vector<KeyInfo>& keys = inspection.keys();
    root.add("private_key", keys.empty() ? Json(nullptr) : key_json(keys.front()));
    Json all_keys = Json::array();
    for (const KeyInfo& key : keys)
        all_keys.push_back(key_json(key));
    root.add("private_keys", all_keys);
    root.add("schema_version", identity["schema_version"]);
    if (!judged.verdicts.empty())
        root.add("targets", targets_json(judged.verdicts));
    root.add("upgrade_recommended", !legacy.empty());
    root.end();
    out.flush();
}

}  // namespace

int run(const InfoInvocation& invocation)
{
    const std::variant<std::optional<SecretBytes>, int> password =
        bundle_password({invocation.input, invocation.password, invocation.max_seconds});
    if (const int* ended = std::get_if<int>(&password))
        return *ended;
    std::variant<PfxInspection, LoadFailure> loaded = [&] {
        TerminalProgress progress("opening the bundle", invocation.max_seconds);
        return load_inspection(invocation.input, std::get<0>(password), &progress);
    }();
    if (const auto* failure = std::get_if<LoadFailure>(&loaded)) {
        say_load_failed(invocation.input, *failure);
        return exit_failed;
    }
    const PfxInspection& inspection = std::get<PfxInspection>(loaded);
    const std::string name = file_name_text(invocation.input);
    // The bundle judged as audit judges it, on the same rules, and at each target asked for.
    audit::AuditSettings settings;
    settings.now = present();
    Judged judged{audit::audit_inspection(inspection, settings), {}};
    for (const audit::Target target : invocation.targets)
        judged.verdicts.push_back(audit::assess(target, judged.audit, std::get<0>(password)));
    try {
        if (invocation.json)
            write_json(invocation.input, inspection, judged, settings.now);
        else
            write_text(name, inspection, judged, settings.now);
    } catch (const ConsoleError& failure) {
        say_error(printable(failure.what()));
        return exit_failed;
    }
    return exit_done;
}

}  // namespace pfx::cli
