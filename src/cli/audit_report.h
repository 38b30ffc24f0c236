// What audit prints of a bundle, and what info shares with it about a certificate.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "audit/bundle_audit.h"
#include "audit/targets.h"
#include "pkcs12/pfx_inspect.h"

namespace pfx::cli {

// The present, as the commands compare certificates with it.
std::chrono::sys_seconds present();

// A certificate's validity as info and audit print it: "2025-01-01T00:00:00Z to 2027-01-01T00:00:00Z (214 days
// left)", or "(expired 3 days ago)". Needs no escaping: the program writes every character of it.
std::string validity_text(const CertificateInfo& certificate, std::chrono::sys_seconds now);

// The JSON of info and audit is one schema (docs/json.md): each bundle one object, whose parts (a certificate, a
// key, a protection, the MAC) are the same objects in both, made here; what is unknown or absent is null. A
// member added to an object is added here and in docs/json.md, and leaves the version as it is.

// The version of the schema, in every object as "schema_version": raised when a member changes its meaning or
// goes, not when one is added.
inline constexpr int json_schema_version = 1;

// The members a bundle's object starts with: schema_version; file, the path as given, as UTF-8 (bytes that are not
// UTF-8 become U+FFFD when written); and, only for a path that is not UTF-8, path_bytes: its exact bytes in hex.
nlohmann::json bundle_json(const std::filesystem::path& path);

// A certificate: subject, issuer, not_before, not_after, days_left (null where the end cannot be read),
// signature_algorithm, signature_digest, key_certificate, serial, sha256_fingerprint, public_key_algorithm,
// public_key_bits, self_issued, issuer_present, friendly_name, local_key_id and java_trusted.
nlohmann::json certificate_json(const CertificateInfo& certificate, std::chrono::sys_seconds now);

// A private key: algorithm, bits, group (an EC key's curve), encrypted, friendly_name, local_key_id and failure
// (why it could not be opened); null where unknown or absent.
nlohmann::json key_json(const KeyInfo& key);

// The integrity MAC: digest, iterations and salt_length; null where there is none.
nlohmann::json mac_json(const std::optional<MacInfo>& mac);

// The name info's JSON and audit's give a kind of part: "data", "encrypted", "enveloped" or "other".
const char* part_kind_name(PartKind kind);

// A protection as info's JSON and audit's give it: scheme, cipher, kdf, prf, iterations, salt_length, and scrypt's
// n, r and p where scrypt derives the key; null where nothing protects.
nlohmann::json encryption_json(const std::optional<EncryptionInfo>& encryption);

// A bundle's findings as both commands give them: `findings`, their names in the order of the table of findings,
// and `details`, each one's detail in words by name.
struct FindingsJson {
    nlohmann::json names;
    nlohmann::json details;
};
FindingsJson findings_json(const audit::BundleAudit& audit);

// The verdicts of the targets asked for, by name: {"java": {"ready": false, "reasons": [...]}, ...}.
nlohmann::json targets_json(std::span<const audit::TargetVerdict> verdicts);

// "java: ready", or "java: not ready (a password beyond ASCII ...; ...)". Not escaped: reasons may hold text from
// the bundle.
std::string target_verdict_text(const audit::TargetVerdict& verdict);

// One bundle's line of audit's table, escaped for a terminal and ended by a line feed: the path, then the findings
// by name (with what they are about for those a person acts on at once: expired, expires-soon, unreadable,
// too-costly) or "no findings", then the position of the password that opened it ("[no password]" for one that no
// password protects). With `verdicts`, after the findings each target the bundle is not ready for, with why, and
// "ready for" the others.
std::string table_line(const std::filesystem::path& path, const audit::BundleAudit& audit,
                       std::span<const audit::TargetVerdict> verdicts = {});

// One bundle as one line of JSON (JSON Lines), escaped as info's JSON is, ended by a line feed; with `verdicts`,
// their `targets` member too.
std::string json_line(const std::filesystem::path& path, const audit::BundleAudit& audit, std::chrono::sys_seconds now,
                      std::span<const audit::TargetVerdict> verdicts = {});

}  // namespace pfx::cli
