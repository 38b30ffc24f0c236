// The PEM text form of an opened bundle, and of certificates.
#pragma once

#include <span>
#include <vector>

#include "crypto/der.h"
#include "crypto/secret_bytes.h"
#include "pkcs12/pfx_contents.h"

namespace pfx {

// Returns the PEM blocks of `contents`, joined with nothing in between: first the private key as an
// unencrypted PKCS#8 "PRIVATE KEY" block, then the key's certificate when there is one, then each additional
// certificate in list order. Every block is exactly what OpenSSL's PEM encoder writes. The result holds the
// key in the clear, so it comes back as SecretBytes. Requires a private key; throws OpenSslError on failure.
[[nodiscard]] SecretBytes pem_bundle(const PfxContents& contents);

// The "CERTIFICATE" blocks of the certificates whose DER `certificates` holds, in order, each byte for byte what
// PEM_write_bio_X509 writes for it, sized once and written once.
[[nodiscard]] SecretBytes certificates_pem(std::span<const der::Bytes> certificates);

// The DER of the key's certificate and of the others, in PEM order, for certificates_pem. `key_certificate_der`
// receives the encoding of the key's certificate, which the result points into.
[[nodiscard]] std::vector<der::Bytes> certificate_encodings(const PfxContents& contents, bool with_key_certificate,
                                                            bool with_others,
                                                            std::vector<unsigned char>& key_certificate_der);

}  // namespace pfx
