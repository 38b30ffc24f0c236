// Certificates as the bundle carries them: checked cheaply, compared and digested by their encoding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "crypto/der.h"
#include "crypto/openssl_handles.h"
#include "x509/carried_certificate.h"

namespace pfx {

// Decodes the X.509 certificate `der` in carrying_context(): every check of the certificate's ASN.1 is made, as
// PKCS12_parse makes it, but its public key is left undecoded. Returns null on failure, with OpenSSL's error
// queue saying why, as PKCS12_SAFEBAG_get1_cert would.
[[nodiscard]] X509Ptr decode_carried_certificate(der::Bytes der);

// The number of extensions the certificate `der` carries, counted from its encoding; 0 where it has none or its
// encoding is not DER enough to count them (the decoder then says why).
[[nodiscard]] std::int64_t extension_count(der::Bytes der);

// The DER encoding of `certificate`; empty when it cannot be encoded.
[[nodiscard]] std::vector<unsigned char> certificate_encoding(X509* certificate);

// Whether `certificate` encodes to exactly the bytes `der`.
[[nodiscard]] bool same_encoding(X509* certificate, der::Bytes der);

// Tells, from encodings alone, whether a certificate's public key is a private key's public part, where the
// encodings settle it: the certificate's key is of another kind than the private key (RSA, RSA-PSS, DSA, DH,
// EC, X25519, X448, Ed25519, Ed448), or of the same kind and parameters with an encoding that has only one form
// and differs (RSA's and DSA's and DH's numbers, the four curves' raw keys, an EC point on the same named curve,
// compressed or not). Certificates before the key's own are then passed over without decoding their public
// keys, whose cost dwarfs the rest. Where the encodings do not settle it, the answer is `undecided`, and holds_key
// decodes and compares as X509_check_private_key does.
class PublicKeyMatcher {
public:
    enum class Verdict { same, different, undecided };

    // Without `by_encoding`, every answer of compare() is `undecided` and the key is not encoded: for a few
    // certificates, decoding them costs less than encoding the key's public part once.
    explicit PublicKeyMatcher(EVP_PKEY* key, bool by_encoding = true);
    [[nodiscard]] Verdict compare(der::Bytes certificate) const;

    // The certificate decoded with its public key (see CarriedCertificate::decode) when it holds the key's public
    // part, as X509_check_private_key says; null otherwise. Leaves nothing on the error queue.
    [[nodiscard]] X509Ptr holds_key(const CarriedCertificate& certificate) const;

    // The same for a certificate decoded in carrying_context(): true, and `certificate` replaced by its fully
    // decoded form, when it holds the key's public part.
    [[nodiscard]] bool holds_key(X509Ptr& certificate) const;

private:
    EVP_PKEY* key_;
    std::vector<unsigned char> key_info_;  // the key's SubjectPublicKeyInfo, DER
};

// The digest of the certificate's DER encoding, computed in the default context, so that it works for carried
// certificates too. Returns false on failure.
[[nodiscard]] bool certificate_digest(X509* certificate, const EVP_MD* digest, unsigned char* out,
                                      unsigned int* length);
[[nodiscard]] bool certificate_digest(der::Bytes der, const EVP_MD* digest, unsigned char* out, unsigned int* length);

// A distinguished name as text: RFC 2253 order and escaping, with text outside ASCII as UTF-8 rather than as \XX
// escapes; control characters stay escaped. Empty when OpenSSL cannot print it.
[[nodiscard]] std::string name_text(const X509_NAME* name);

}  // namespace pfx
