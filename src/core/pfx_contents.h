// What a PKCS#12 bundle holds once it has been opened.
#pragma once

#include <vector>

#include "core/openssl_handles.h"

namespace pfx {

// The private key of a bundle, the certificate that belongs to it, and every other certificate in the order the
// PKCS#12 reader returned them. Each part may be missing: a bundle of certificates alone has no key and no
// key certificate. Owns its handles.
struct PfxContents {
    EvpPkeyPtr private_key;
    X509Ptr certificate;
    std::vector<X509Ptr> additional_certificates;
};

}  // namespace pfx
