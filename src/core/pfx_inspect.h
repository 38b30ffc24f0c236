// A description of what a PKCS#12 bundle holds and how it is protected, for people and scripts.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/pbe_params.h"
#include "core/pfx_contents.h"

namespace pfx {

struct MacInfo {
    std::string digest;  // "SHA256", "SHA1", ...
    long iterations = 0;
    int salt_length = 0;
};

// One bag of a bundle's unencrypted contents. Bags inside encrypted contents are not listed: reading them needs
// the password, and what they hold is described through the opened certificates instead.
struct BagInfo {
    std::string type;  // "shrouded key", "key", "certificate", "CRL", "secret", "other"
    std::optional<EncryptionInfo> encryption;  // for a shrouded key
    std::string friendly_name;
    std::string local_key_id;  // upper-case hex, colon-separated; empty when absent
};

struct SafeInfo {
    std::string type;  // "data" (not encrypted), "encrypted", "enveloped" or "other"
    std::optional<EncryptionInfo> encryption;  // for "encrypted"
    std::vector<BagInfo> bags;                 // for "data"
};

struct KeyInfo {
    std::string algorithm;  // "RSA", "EC", "ED25519", ...
    int bits = 0;
    std::string group;  // the curve of an EC key
};

struct CertificateInfo {
    bool is_key_certificate = false;
    std::string subject;  // RFC 2253
    std::string issuer;
    std::string not_before;  // ISO 8601, UTC
    std::string not_after;
    std::string serial;  // upper-case hex
    std::string sha256_fingerprint;
    std::string friendly_name;
    std::string local_key_id;
};

struct PfxReport {
    std::optional<MacInfo> mac;
    std::vector<SafeInfo> safes;
    std::optional<KeyInfo> key;
    std::vector<CertificateInfo> certificates;  // the key's certificate first, then the others in order
    std::vector<std::string> legacy_findings;   // each an English sentence; empty when nothing is outdated
};

// Fewer iterations than this in a key derivation or a MAC count as legacy protection. OpenSSL's default of
// 2,048 falls below it; Java keytool's 10,000 does not.
inline constexpr long low_iteration_count = 10'000;

// Describes `der`, which open_pfx has already opened into `contents`. Reads the structure without the
// password; what is encrypted is described from `contents`. Throws OpenSslError when `der` is not PKCS#12.
PfxReport inspect_pfx(std::span<const unsigned char> der, const PfxContents& contents);

}  // namespace pfx
