/*
 * Turns the result of auditing one bundle into a line of text for a terminal or a line of JSON.
 * The text line gathers findings and unmet targets into one list, then adds the targets met and
 * how the bundle was opened. The JSON line starts from the object that names the file and fills it
 * from small builders, one for each kind of part, which can also be called by themselves. Nothing
 * is kept between calls, and the time is passed in, so certificates given the same instant are
 * judged alike. Text from the bundle is escaped while the table line is put together, but stays
 * raw in the JSON objects until they are written out.
 */
#include "audit_report.h"

#include <algorithm>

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

// Unlike or_null, this keeps an empty string apart from an absent one: a friendly name that is
// present but empty comes out as "", a missing one as null.
Json as_json(const std::optional<std::string>& text)
{
    return text ? Json(*text) : Json(nullptr);
}

// Text that is empty where nothing is known, as JSON: null then.
Json or_null(const std::string& text)
{
    return text.empty() ? Json(nullptr) : Json(text);
}

std::string plural(std::int64_t count, const char* one, const char* many)
{
    return group_thousands(count) + " " + (count == 1 ? one : many);
}

}  // namespace

const char* part_kind_name(PartKind kind)
{
    switch (kind) {
    case PartKind::data: return "data";
    case PartKind::encrypted: return "encrypted";
    case PartKind::enveloped: return "enveloped";
    case PartKind::other: return "other";
    }
    // Reached only by a value that is none of the enumerators; without it such a value would run
    // off the end of the function.
    return "other";
}

Json encryption_json(const std::optional<EncryptionInfo>& encryption)
{
    if (!encryption)
        return nullptr;
    // Each inner list is a pair that begins with a string, which is what makes nlohmann::json
    // build an object here and not an array.
    Json json{{"scheme", encryption->scheme},         {"cipher", encryption->cipher},
              {"kdf", or_null(encryption->kdf)},      {"prf", or_null(encryption->prf)},
              {"iterations", encryption->iterations}, {"salt_length", encryption->salt_length}};
    // Where scrypt is not used the member is left out altogether, not set to null as kdf and prf
    // are when unknown.
    if (encryption->scrypt_n > 0)
        json["scrypt"] = {{"n", encryption->scrypt_n}, {"r", encryption->scrypt_r}, {"p", encryption->scrypt_p}};
    return json;
}

std::chrono::sys_seconds present()
{
    // Rounded down to whole seconds, the unit in which the validity times are compared.
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// Without a number of days only the two dates are given. The reads of valid_until further down
// rely on that early return: they happen only when days_left had an end date to count to.
std::string validity_text(const CertificateInfo& certificate, std::chrono::sys_seconds now)
{
    std::string text = certificate.not_before + " to " + certificate.not_after;
    const std::optional<std::int64_t> days = audit::days_left(certificate, now);
    if (!days)
        return text;
    if (*days >= 1)
        return text + " (" + plural(*days, "day", "days") + " left)";
    // An end equal to now still counts as valid, so a certificate in its last second is not called
    // expired.
    if (*certificate.valid_until >= now)
        return text + " (less than a day left)";
    // The end lies before now here, so the difference is positive and is rounded down to whole
    // days: 25 hours past gives 1, "expired 1 day ago", and one hour past gives 0, "expired less
    // than a day ago".
    const std::int64_t ago = std::chrono::floor<std::chrono::days>(now - *certificate.valid_until).count();
    return text + (ago == 0 ? " (expired less than a day ago)" : " (expired " + plural(ago, "day", "days") + " ago)");
}

Json bundle_json(const std::filesystem::path& path)
{
    const std::string text = path_text(path);
    Json json{{"schema_version", json_schema_version}, {"file", text}};
    // A name that is not UTF-8 (possible on POSIX) is written with U+FFFD and could not be found again by it.
    try {
        // Written out only as a test of the encoding: dump in its default mode throws type_error
        // on bytes that are not UTF-8. The text it makes is thrown away.
        static_cast<void>(Json(text).dump());
    } catch (const Json::type_error&) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string hex;
        for (const char byte : text) {
            // Two digits for each byte, high half first: the byte 0xE9 becomes "e9". The cast
            // matters where char is signed, because a negative value shifted right would index
            // before the start of digits.
            hex += digits[static_cast<unsigned char>(byte) >> 4];
            hex += digits[static_cast<unsigned char>(byte) & 0xF];
        }
        json["path_bytes"] = hex;
    }
    return json;
}

Json certificate_json(const CertificateInfo& certificate, std::chrono::sys_seconds now)
{
    // days_left is written as a number whenever there is one, 0 included; null is kept for an end
    // that could not be read. A key size of 0 likewise means unknown and becomes null. Of the
    // issuer only its presence is told, not its place in the list.
    const std::optional<std::int64_t> days = audit::days_left(certificate, now);
    return {{"subject", certificate.subject},
            {"issuer", certificate.issuer},
            {"not_before", certificate.not_before},
            {"not_after", certificate.not_after},
            {"days_left", days ? Json(*days) : Json(nullptr)},
            {"signature_algorithm", or_null(certificate.signature_algorithm)},
            {"signature_digest", or_null(certificate.signature_digest)},
            {"key_certificate", certificate.is_key_certificate},
            {"serial", certificate.serial},
            {"sha256_fingerprint", certificate.sha256_fingerprint},
            {"public_key_algorithm", or_null(certificate.public_key_algorithm)},
            {"public_key_bits", certificate.public_key_bits > 0 ? Json(certificate.public_key_bits) : Json(nullptr)},
            {"self_issued", certificate.self_issued},
            {"issuer_present", certificate.issuer_index.has_value()},
            {"friendly_name", as_json(certificate.friendly_name)},
            {"local_key_id", or_null(certificate.local_key_id)},
            {"java_trusted", certificate.java_trusted}};
}

Json key_json(const KeyInfo& key)
{
    // Texts with nothing known become null, and so does a size of 0, while encrypted and the
    // Windows keyset mark are always plain true or false.
    return {{"algorithm", or_null(key.algorithm)},
            {"bits", key.bits > 0 ? Json(key.bits) : Json(nullptr)},
            {"group", or_null(key.group)},
            {"encrypted", key.encrypted},
            {"friendly_name", as_json(key.friendly_name)},
            {"local_key_id", or_null(key.local_key_id)},
            {"windows_csp_name", as_json(key.csp_name)},
            {"windows_local_machine_keyset", key.local_machine_keyset},
            {"failure", or_null(key.failure)}};
}

Json mac_json(const std::optional<MacInfo>& mac)
{
    if (!mac)
        return nullptr;
    Json json{{"digest", mac->digest}, {"iterations", mac->iterations}, {"salt_length", mac->salt_length}};
    // A PBMAC1 MAC: its key from PBKDF2 with this PRF and of this length; null for the classic MAC.
    json["pbkdf2_prf"] = or_null(mac->pbkdf2_prf);
    json["key_length"] = mac->pbkdf2_prf.empty() ? Json(nullptr) : Json(mac->key_length);
    return json;
}

FindingsJson findings_json(const BundleAudit& audit)
{
    // Both start as empty containers, so a bundle without findings gives [] and {} where a default
    // Json would give null. details is keyed by the finding's name, the same string that goes into
    // names, so a reader can look up each name there.
    FindingsJson json{Json::array(), Json::object()};
    for (const FindingReport& finding : audit.findings) {
        const std::string name(audit::finding_name(finding.finding));
        json.names.push_back(name);
        json.details[name] = finding.full_detail();
    }
    return json;
}

Json targets_json(std::span<const audit::TargetVerdict> verdicts)
{
    // Made an object from the start, so that no verdicts would give {} and not null.
    Json json = Json::object();
    for (const audit::TargetVerdict& verdict : verdicts)
        json[std::string(audit::target_name(verdict.target))] = {{"ready", verdict.ready},
                                                                 {"reasons", verdict.reasons}};
    return json;
}

// " (reason; reason)", or nothing without reasons.
std::string reasons_text(const audit::TargetVerdict& verdict)
{
    std::string text;
    for (std::size_t index = 0; index < verdict.reasons.size(); ++index)
        text += (index == 0 ? " (" : "; ") + verdict.reasons[index];
    return text + (verdict.reasons.empty() ? "" : ")");
}

std::string target_verdict_text(const audit::TargetVerdict& verdict)
{
    return std::string(audit::target_name(verdict.target)) + (verdict.ready ? ": ready" : ": not ready") +
           reasons_text(verdict);
}

std::string table_line(const std::filesystem::path& path, const BundleAudit& audit,
                       std::span<const audit::TargetVerdict> verdicts)
{
    // The findings, then each target the bundle is not ready for, with why, as findings of their own; then the
    // targets it is ready for.
    std::vector<std::string> found;
    for (const FindingReport& finding : audit.findings) {
        std::string text(audit::finding_name(finding.finding));
        // The detail is shown only for findings whose rule asks for it in the table and which have
        // one. It is escaped here because the finished line is not escaped again.
        if (audit::rule_of(finding.finding).detail_in_table && !finding.detail.empty())
            text += " (" + printable(finding.full_detail()) + ")";
        found.push_back(std::move(text));
    }
    std::string ready;
    for (const audit::TargetVerdict& verdict : verdicts) {
        // The reasons are escaped here, as reasons_text returns them raw.
        if (!verdict.ready)
            found.push_back("not ready for " + std::string(audit::target_name(verdict.target)) +
                            printable(reasons_text(verdict)));
        else
            ready += (ready.empty() ? "" : ", ") + std::string(audit::target_name(verdict.target));
    }
    std::string line = printable_path(path) + ": ";
    // found holds the unmet targets too, so "no findings" also means that the bundle is ready for
    // each target asked for.
    if (found.empty())
        line += "no findings";
    for (std::size_t index = 0; index < found.size(); ++index)
        line += (index > 0 ? ", " : "") + found[index];
    if (!ready.empty())
        line += "; ready for " + ready;
    // The index counts from 0 and is printed from 1. A bundle that was not opened gets neither
    // mark, so "[no password]" is kept for one that did open without any.
    if (audit.password)
        line += " [password " + std::to_string(*audit.password + 1) + "]";
    else if (audit.opened)
        line += " [no password]";
    if (audit.protection.old_password_encoding)
        line += " (the password in the encoding of OpenSSL before 1.1.0)";
    return line + "\n";
}

std::string json_line(const std::filesystem::path& path, const BundleAudit& audit, std::chrono::sys_seconds now,
                      std::span<const audit::TargetVerdict> verdicts)
{
    Json root = bundle_json(path);
    // The two halves are moved into the root object, so findings must not be read again after
    // these lines.
    FindingsJson findings = findings_json(audit);
    root["findings"] = std::move(findings.names);
    root["details"] = std::move(findings.details);
    // all_of over no verdicts is true, so without targets the status rests on the findings alone.
    const bool all_ready = std::all_of(verdicts.begin(), verdicts.end(),
                                       [](const audit::TargetVerdict& verdict) { return verdict.ready; });
    // The order decides: unreadable wins over every other finding. A bundle with no findings that
    // is not ready for one target gets "findings" although its findings array is empty; the reason
    // then stands under targets.
    root["status"] = audit.has(Finding::unreadable)        ? "unreadable"
                     : audit.findings.empty() && all_ready ? "ok"
                                                           : "findings";
    if (!verdicts.empty())
        root["targets"] = targets_json(verdicts);
    root["opened"] = audit.opened;
    root["old_password_encoding"] = audit.protection.old_password_encoding;
    // Null both for a bundle opened without a password and for one not opened; the opened member
    // tells the two apart.
    root["password"] = audit.password ? Json(*audit.password + 1) : Json(nullptr);
    const audit::Protection& protection = audit.protection;
    root["mac"] = mac_json(protection.mac);
    Json parts = Json::array();
    for (const audit::PartProtection& part : protection.parts) {
        Json key_encryption = Json::array();
        for (const audit::PartProtection::KeyEncryption& key : part.key_encryptions) {
            Json scheme = encryption_json(key.scheme);
            // The member is added to the scheme's own object, beside its cipher and iterations, so
            // each element tells both the protection and the keys under it.
            scheme["keys"] = key.keys;
            key_encryption.push_back(std::move(scheme));
        }
        // entries is null for a part that was not opened, since a 0 there would read as an empty
        // part.
        parts.push_back({{"type", part_kind_name(part.kind)},
                         {"encryption", encryption_json(part.encryption)},
                         {"entries", part.opened ? Json(part.entries) : Json(nullptr)},
                         {"plain_keys", part.plain_keys},
                         {"shrouded_keys", part.shrouded_keys},
                         {"key_encryption", key_encryption}});
    }
    root["contents"] = parts;
    Json keys = Json::array();
    for (const KeyInfo& key : audit.keys)
        keys.push_back(key_json(key));
    root["private_keys"] = keys;
    // Taken from the audit's own count and not from the size of the array above, which may be
    // shorter.
    root["private_key_count"] = audit.key_count;
    Json certificates = Json::array();
    for (const CertificateInfo& certificate : audit.certificates)
        certificates.push_back(certificate_json(certificate, now));
    root["certificates"] = certificates;
    // Lists stop at listed_at_most entries; the counts say how many there are.
    root["certificate_count"] = audit.certificate_count;
    // Three answers: true, false, or null where the audit came to none.
    root["chain_complete"] = audit.chain_complete ? Json(*audit.chain_complete) : Json(nullptr);
    root["extra_entries"] = audit.extra_entries.empty() ? Json(nullptr) : Json(audit.extra_entries);
    // Bytes that are not UTF-8 (a file name on POSIX, a damaged string in a certificate) come out as U+FFFD
    // rather than stopping the report.
    return printable_json(root.dump(-1, ' ', false, Json::error_handler_t::replace)) + "\n";
}

}  // namespace pfx::cli
