// Keys, certificates and PKCS#12 bundles made with OpenSSL for the tests, and the PEM text they should give.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/openssl_handles.h"
#include "pkcs12/pfx_contents.h"

namespace pfx::test {

// Handles only the tests need.
inline void free_x509_stack(STACK_OF(X509) * stack)
{
    sk_X509_pop_free(stack, X509_free);
}
using X509StackPtr = OpenSslPtr<STACK_OF(X509), free_x509_stack>;
using Asn1TypePtr = OpenSslPtr<ASN1_TYPE, ASN1_TYPE_free>;

enum class KeyType { rsa, ec_p256, ed25519 };

EvpPkeyPtr make_key(KeyType type);

// A certificate for `subject_key` named CN=`common_name`, signed by `issuer_key` under `issuer` (self-signed
// when both are null). Ed25519 issuers sign without a digest.
X509Ptr make_certificate(const std::string& common_name, EVP_PKEY* subject_key, X509* issuer = nullptr,
                         EVP_PKEY* issuer_key = nullptr);

// How a test bundle is built with PKCS12_create. A cipher NID of -1 leaves that part unencrypted.
struct BundleRecipe {
    std::optional<std::string> password = "secret";
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    std::vector<X509*> additional_certificates;
    int key_cipher = NID_aes_256_cbc;
    int certificate_cipher = NID_aes_256_cbc;
    bool with_mac = true;
    int iterations = 1024;
    const char* mac_digest = "SHA256";
};

// The certificate's SHA-256 fingerprint as openssl and keytool print it: upper-case hex pairs joined by colons.
std::string sha256_fingerprint(X509* certificate);

// The DER bytes of the bundle described by `recipe`.
std::string make_bundle(const BundleRecipe& recipe);

// One key with its certificate under an intermediate and a root, made once per process: the shared input of the
// tests. RSA for the key, EC for the authorities.
struct KeyAndChain {
    EvpPkeyPtr root_key = make_key(KeyType::ec_p256);
    X509Ptr root = make_certificate("Root CA", root_key.get());
    EvpPkeyPtr intermediate_key = make_key(KeyType::ec_p256);
    X509Ptr intermediate = make_certificate("Intermediate CA", intermediate_key.get(), root.get(), root_key.get());
    EvpPkeyPtr key = make_key(KeyType::rsa);
    X509Ptr leaf = make_certificate("leaf.example", key.get(), intermediate.get(), intermediate_key.get());

    // The key, its certificate and the chain (intermediate, then root), password "secret", modern protection.
    BundleRecipe bundle() const;
    // The same as opened contents, the certificates shared with this object.
    PfxContents contents() const;
    // The PEM a conversion writes for it: key, certificate, intermediate, root.
    std::string pem() const;
};
const KeyAndChain& key_and_chain();

// A part of a bundle assembled bag by bag, for shapes PKCS12_create cannot make: unencrypted, or encrypted with
// `cipher` (a PKCS#12 PBE or PBES2 cipher NID) under the bundle's password.
struct PartRecipe {
    std::vector<SafeBagPtr> bags;
    int cipher = -1;
    int iterations = 1024;
};

// The DER bytes of a bundle of `parts`, with a SHA-256 MAC under `password` unless `with_mac` is false.
std::string make_bundle_of(std::vector<PartRecipe> parts, const std::optional<std::string>& password = "secret",
                           bool with_mac = true);

// Bags for make_bundle_of. A friendly name is given as UTF-8; an empty one adds none.
SafeBagPtr key_bag(EVP_PKEY* key, const std::string& friendly_name = {});
SafeBagPtr shrouded_key_bag(EVP_PKEY* key, const std::string& password, const std::string& friendly_name = {});
SafeBagPtr certificate_bag(X509* certificate, const std::string& friendly_name = {});
SafeBagPtr secret_bag(const std::string& friendly_name = {});
// A certificate bag whose friendly name is a UTF8String of `friendly_name`'s bytes, as some producers write it,
// instead of PKCS#9's BMPString.
SafeBagPtr certificate_bag_utf8_name(X509* certificate, const std::string& friendly_name);
// keytool's mark on a trusted-certificate entry.
void mark_as_java_trusted(PKCS12_SAFEBAG* bag);

// A keystore as keytool and BouncyCastle write them, password "secret": key_and_chain()'s key with its
// certificate (friendly name "first" and a key emoji), a second key with its certificate (subject "CN=Tëst",
// friendly name "sec", NUL, "ond"), a secret key, and key_and_chain()'s root as a trusted-certificate entry whose
// friendly name holds terminal escape sequences.
struct Keystore {
    EvpPkeyPtr second_key;
    X509Ptr second_certificate;
    std::string der;
};
const Keystore& keystore();

// The bytes of `text` as the core's functions take them.
inline std::span<const unsigned char> as_bytes(std::string_view text)
{
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// What OpenSSL's own PEM writers produce for one key (unencrypted PKCS#8) or one certificate.
std::string key_pem(EVP_PKEY* key);
std::string certificate_pem(X509* certificate);

// Whether two keys are the same key (public parts compared, which covers the private part for these types).
bool same_key(EVP_PKEY* a, EVP_PKEY* b);
// Whether a carried certificate is `b` (or `a` and `b` are the same certificate), by their encodings.
bool same_certificate(const CarriedCertificate& a, X509* b);
bool same_certificate(const CarriedCertificate& a, const CarriedCertificate& b);
bool same_certificate(X509* a, X509* b);

// A fresh, empty directory under the system's temporary location, removed with its contents at exit.
std::filesystem::path temporary_directory();

#ifndef _WIN32
// The permission bits of the file at `path` (POSIX mode & 0777).
unsigned posix_mode(const std::filesystem::path& path);
#endif

// Writes `bytes` to `path`, replacing what was there; throws on failure.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);
std::string read_bytes(const std::filesystem::path& path);

}  // namespace pfx::test
