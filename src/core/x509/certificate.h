// Certificates as the bundle carries them: decoded cheaply, compared and digested by their encoding.
#pragma once

#include <string>

#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include "crypto/openssl_handles.h"

namespace pfx {

// Decodes the X.509 certificate of a certificate bag in carrying_context(): every check of the certificate's
// ASN.1 is made, as PKCS12_parse makes it, but its public key is left undecoded. Returns null on failure, with
// OpenSSL's error queue saying why, as PKCS12_SAFEBAG_get1_cert would.
X509Ptr decode_carried_certificate(const PKCS12_SAFEBAG* bag);

// Tells, from encodings alone, whether a certificate's public key is a private key's public part, where the
// encodings settle it: the certificate's key is of another kind than the private key (RSA, RSA-PSS, DSA, DH,
// EC, X25519, X448, Ed25519, Ed448), or of the same kind with an encoding that has only one form and differs
// (RSA, the four curves' raw keys, an uncompressed EC point on the same curve). Certificates before the key's own
// are then passed over without decoding their public keys, whose cost dwarfs the rest. Where the encodings do
// not settle it, the answer is `undecided`, and holds_key decodes and compares as X509_check_private_key does.
class PublicKeyMatcher {
public:
    enum class Verdict { same, different, undecided };

    explicit PublicKeyMatcher(EVP_PKEY* key);
    Verdict compare(X509* certificate) const;

    // Whether `certificate` holds the key's public part, as X509_check_private_key says: compare() where it
    // decides, otherwise the certificate decoded fully and checked, since one key can be encoded in more than one
    // way. A certificate found that way is replaced by its fully decoded form. Leaves nothing on the error queue.
    bool holds_key(X509Ptr& certificate) const;

private:
    EVP_PKEY* key_;
    X509PubkeyPtr key_info_;
};

// The digest of the certificate's DER encoding, computed in the default context, so that it works for carried
// certificates too. Returns false on failure.
bool certificate_digest(X509* certificate, const EVP_MD* digest, unsigned char* out, unsigned int* length);

}  // namespace pfx
