// Whether this build of OpenSSL has what a password-based encryption scheme needs, to say by name what it lacks
// (MD2, IDEA, ...) rather than let a failed decryption read as damage or a wrong password.
#pragma once

#include <string>

#include "crypto/pbe_params.h"

namespace pfx {

// The scheme as a user can search for it, when OpenSSL here lacks its digest or cipher: the older scheme's name
// ("pbeWithMD2AndDES-CBC"), or "PBES2 with IDEA-CBC" and the like. Empty when everything it needs is here or the
// scheme is not one this program reads.
[[nodiscard]] std::string unavailable_scheme(const EncryptionInfo& scheme);

}  // namespace pfx
