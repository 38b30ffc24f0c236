// What a PKCS#12 bundle holds once it has been opened.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "crypto/openssl_handles.h"
#include "x509/carried_certificate.h"

namespace pfx {

// Entries of a bundle beyond its first key and its X.509 certificates: the conversions cannot carry them, so a
// conversion that would drop them says so.
struct UncarriedEntries {
    int further_keys = 0;          // private keys after the first
    int secrets = 0;               // secret bags, such as Java's secret-key entries
    int crls = 0;                  // certificate revocation lists of a type other than X.509, or that do not decode
    int other_certificates = 0;    // certificate bags of a type other than X.509
    int other_bags = 0;            // bags of a type this program does not know
    int trusted_certificates = 0;  // certificates marked as Java trusted-certificate entries (the certificate
                                   // itself is among the certificates; the mark is what cannot be carried)
    int sealed_parts = 0;          // parts encrypted for a public key, or of unknown type, which a password
                                   // cannot open

    // What would be lost by a conversion that keeps the first key and the certificates, as a phrase such as
    // "a second private key and 2 secret-key entries"; empty when nothing. `with_marks` counts the trust marks.
    [[nodiscard]] std::string describe(bool with_marks) const;
};

// What a bundle says of its key beyond the key itself, for a conversion that carries it.
struct KeyAttributes {
    // The friendly name of the key's bag (UTF-8), or where it has none, of its certificate's; none where neither
    // has one.
    std::optional<std::string> friendly_name;
    // Windows' key-provider attributes of the key's bag (the Microsoft CSP Name, the local machine key set), each
    // whole as DER, in the bag's order; see Bag::Details.
    std::vector<std::vector<unsigned char>> windows_provider;
};

// The private key of a bundle, the certificate that belongs to it, and every other certificate in the order the
// PKCS#12 reader returned them. Each part may be missing: a bundle of certificates alone has no key and no
// key certificate. The key and its certificate are OpenSSL objects; the other certificates, which a conversion
// only carries along, are held as their bytes (a decoded certificate costs several times its bytes). Owns its
// handles, and shares the bytes of the other certificates with whatever else holds them.
struct PfxContents {
    EvpPkeyPtr private_key;
    X509Ptr certificate;
    std::vector<CarriedCertificate> additional_certificates;
    // The X.509 certificate revocation lists, as DER in file order: public data an upgrade carries along.
    std::vector<std::vector<unsigned char>> crls;
    UncarriedEntries uncarried;
    KeyAttributes key_attributes;
};

}  // namespace pfx
