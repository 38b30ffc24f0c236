// The plain way to open a bundle, through OpenSSL's PKCS12_parse, against which the program's own reader is
// compared.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "crypto/secret_bytes.h"
#include "pkcs12/pfx_contents.h"

namespace pfx::test {

struct ReferenceResult {
    std::optional<PfxContents> contents;  // nothing on failure
    std::string description;              // OpenSSL's error queue on failure
    // False when the bundle has no MAC and sealing it failed (its contents are not plain data): PKCS12_parse
    // then cannot say what a reader that needs no seal would say, only that the bundle does not open.
    bool description_comparable = true;
};

// PKCS12_parse with the password (null when absent). A bundle without a MAC is first sealed in memory with a
// MAC under the same password, since OpenSSL 3.0's PKCS12_parse refuses a password for a bundle without one.
ReferenceResult reference_open(std::span<const unsigned char> der, const std::optional<SecretBytes>& password);

// Whether the program's reading `ours` agrees with PKCS12_parse's `reference`, both as the tests write outcomes
// (outcome_of, or "failed: " and the description): equal, or a failure the program names on purpose where
// PKCS12_parse speaks in other words. A MAC digest OpenSSL lacks is named ("the integrity MAC is made with ..."),
// where PKCS12_parse reports a MAC that does not verify (for whatever reason it failed first); so is a scheme's
// digest or cipher that OpenSSL lacks
// ("..., which this program cannot decrypt"). A reference whose description cannot be known ("failed: *")
// agrees with any failure.
bool outcomes_agree(const std::string& ours, const std::string& reference);

}  // namespace pfx::test
