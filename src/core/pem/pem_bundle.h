// The PEM text form of an opened bundle.
#pragma once

#include "crypto/secret_bytes.h"
#include "pkcs12/pfx_contents.h"

namespace pfx {

// Returns the PEM blocks of `contents`, joined with nothing in between: first the private key as an
// unencrypted PKCS#8 "PRIVATE KEY" block, then the key's certificate when there is one, then each additional
// certificate in list order. Every block is exactly what OpenSSL's PEM encoder writes. The result holds the
// key in the clear, so it comes back as SecretBytes. Requires a private key; throws OpenSslError on failure.
SecretBytes pem_bundle(const PfxContents& contents);

}  // namespace pfx
