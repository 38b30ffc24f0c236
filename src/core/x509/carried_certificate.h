// A certificate a bundle carries along: held as its DER bytes, decoded only where an object is needed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <openssl/x509.h>

#include "crypto/der.h"
#include "crypto/openssl_handles.h"

namespace pfx {

// An X.509 certificate as the bundle holds it: its DER bytes (checked to decode as PKCS12_parse decodes them,
// and to encode again to the same bytes) and the friendly name and local key ID its bag gave it. A converter
// writes a carried certificate's bytes and never needs its object, which costs several times its bytes in
// memory; a decoded one is made on request. Cheap to copy: copies share the bytes.
class CarriedCertificate {
public:
    // The bytes `der`, which `owner` keeps alive (the decrypted part they came from, say).
    CarriedCertificate(std::shared_ptr<const void> owner, der::Bytes der);

    // A copy of `certificate`'s encoding, with the friendly name and key ID it carries (X509_alias, X509_keyid).
    [[nodiscard]] static CarriedCertificate copy_of(X509* certificate);

    der::Bytes der() const { return der_; }

    // The friendly name as PKCS12_parse gives it to the certificate (its BMPString as UTF-8), and the local key
    // ID's bytes; nothing and empty when the bag had none.
    const std::optional<std::string>& alias() const;
    const std::string& local_key_id() const;
    void set_alias(std::optional<std::string> alias);
    void set_local_key_id(std::string id);

    // The certificate decoded in the default library context, its public key with it, and with the alias and
    // key ID set as PKCS12_parse sets them. Null when it does not decode, with OpenSSL's error queue saying why.
    [[nodiscard]] X509Ptr decode() const;

private:
    // Few carried certificates have either, and a bundle may carry a great many: held apart, shared by copies.
    struct Attributes {
        std::optional<std::string> alias;
        std::string local_key_id;
    };

    std::shared_ptr<const void> owner_;
    der::Bytes der_;
    std::shared_ptr<const Attributes> attributes_;
};

}  // namespace pfx
