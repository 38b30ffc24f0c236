#include "audit_report.h"

#include "files/file_io.h"
#include "printable.h"
#include "text/text.h"

namespace pfx::cli {

namespace {

// Keys come out sorted, as in info's JSON.
using Json = nlohmann::json;
using audit::BundleAudit;
using audit::Finding;
using audit::FindingReport;

Json as_json(const std::optional<std::string>& text)
{
    return text ? Json(*text) : Json(nullptr);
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

// The names info's JSON gives the kinds of parts and bags.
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

// Findings whose detail a person acts on at once; the others' details are in the JSON.
bool detail_in_table(Finding finding)
{
    return finding == Finding::expired || finding == Finding::expires_soon || finding == Finding::unreadable ||
           finding == Finding::too_costly;
}

std::string plural(std::int64_t count, const char* one, const char* many)
{
    return group_thousands(count) + " " + (count == 1 ? one : many);
}

}  // namespace

std::chrono::sys_seconds present()
{
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::string validity_text(const CertificateInfo& certificate, std::chrono::sys_seconds now)
{
    std::string text = certificate.not_before + " to " + certificate.not_after;
    const std::optional<std::int64_t> days = audit::days_left(certificate, now);
    if (!days)
        return text;
    if (*days >= 1)
        return text + " (" + plural(*days, "day", "days") + " left)";
    if (*certificate.valid_until >= now)
        return text + " (less than a day left)";
    const std::int64_t ago = std::chrono::floor<std::chrono::days>(now - *certificate.valid_until).count();
    return text + (ago == 0 ? " (expired less than a day ago)" : " (expired " + plural(ago, "day", "days") + " ago)");
}

Json certificate_json(const CertificateInfo& certificate, std::chrono::sys_seconds now)
{
    const std::optional<std::int64_t> days = audit::days_left(certificate, now);
    return {{"subject", certificate.subject},
            {"issuer", certificate.issuer},
            {"not_before", certificate.not_before},
            {"not_after", certificate.not_after},
            {"days_left", days ? Json(*days) : Json(nullptr)},
            {"signature_algorithm", certificate.signature_algorithm},
            {"signature_digest", certificate.signature_digest}};
}

std::string table_line(const std::filesystem::path& path, const BundleAudit& audit)
{
    std::string line = printable(path_text(path)) + ": ";
    if (audit.findings.empty())
        line += "no findings";
    for (std::size_t index = 0; index < audit.findings.size(); ++index) {
        const FindingReport& finding = audit.findings[index];
        line += (index > 0 ? ", " : "") + std::string(audit::finding_name(finding.finding));
        if (detail_in_table(finding.finding) && !finding.detail.empty())
            line += " (" + printable(finding.detail) + ")";
    }
    if (audit.password)
        line += " [password " + std::to_string(*audit.password + 1) + "]";
    else if (audit.opened)
        line += " [no password]";
    return line + "\n";
}

std::string json_line(const std::filesystem::path& path, const BundleAudit& audit, std::chrono::sys_seconds now)
{
    Json root;
    root["file"] = path_text(path);
    Json names = Json::array();
    Json details = Json::object();
    for (const FindingReport& finding : audit.findings) {
        const std::string name(audit::finding_name(finding.finding));
        names.push_back(name);
        details[name] = finding.detail;
    }
    root["findings"] = names;
    root["details"] = details;
    root["status"] = audit.has(Finding::unreadable) ? "unreadable" : audit.findings.empty() ? "ok" : "findings";
    root["opened"] = audit.opened;
    root["password"] = audit.password ? Json(*audit.password + 1) : Json(nullptr);
    const audit::Protection& protection = audit.protection;
    root["mac"] = protection.mac ? Json{{"digest", protection.mac->digest},
                                        {"iterations", protection.mac->iterations},
                                        {"salt_length", protection.mac->salt_length}}
                                 : Json(nullptr);
    Json parts = Json::array();
    for (const PartInfo& part : protection.parts) {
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
    Json keys = Json::array();
    for (const KeyInfo& key : audit.keys) {
        Json json{{"algorithm", key.algorithm},
                  {"bits", key.bits},
                  {"group", key.group},
                  {"encrypted", key.encrypted},
                  {"local_key_id", key.local_key_id}};
        json["friendly_name"] = as_json(key.friendly_name);
        if (!key.failure.empty())
            json["failure"] = key.failure;
        keys.push_back(std::move(json));
    }
    root["private_keys"] = keys;
    Json certificates = Json::array();
    for (const CertificateInfo& certificate : audit.certificates) {
        Json json = certificate_json(certificate, now);
        json["key_certificate"] = certificate.is_key_certificate;
        json["serial"] = certificate.serial;
        json["sha256_fingerprint"] = certificate.sha256_fingerprint;
        json["public_key_algorithm"] = certificate.public_key_algorithm;
        json["public_key_bits"] = certificate.public_key_bits;
        json["self_issued"] = certificate.self_issued;
        json["issuer_present"] = certificate.issuer_index.has_value();
        json["friendly_name"] = as_json(certificate.friendly_name);
        certificates.push_back(std::move(json));
    }
    root["certificates"] = certificates;
    root["chain_complete"] = audit.chain_complete ? Json(*audit.chain_complete) : Json(nullptr);
    root["extra_entries"] = audit.extra_entries.empty() ? Json(nullptr) : Json(audit.extra_entries);
    // Bytes that are not UTF-8 (a file name on POSIX, a damaged string in a certificate) come out as U+FFFD
    // rather than stopping the report.
    return printable_json(root.dump(-1, ' ', false, Json::error_handler_t::replace)) + "\n";
}

}  // namespace pfx::cli
