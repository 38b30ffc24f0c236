// Everything a caller can see of an opened bundle, as one comparable text.
#pragma once

#include <string>

#include "pkcs12/pfx_contents.h"

namespace pfx::test {

// The key (as PEM), its certificate and the others in order (as PEM, each with its friendly name and key ID).
std::string outcome_of(const PfxContents& contents);

}  // namespace pfx::test
