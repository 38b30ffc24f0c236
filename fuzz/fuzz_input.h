// How the fuzz targets read their input: a password, then a bundle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto/secret_bytes.h"
#include "pkcs12/pfx_open.h"

namespace pfx::fuzz {

// The first byte is 0xFF for no password, otherwise the password's length (taken modulo 33), followed by the
// password's bytes; everything after it is the bundle. scripts/make-fuzz-corpus writes seeds in this form.
struct FuzzInput {
    std::optional<SecretBytes> password;
    std::span<const unsigned char> der;
};

inline FuzzInput split_input(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input;
    if (size == 0)
        return input;
    const std::size_t length = data[0] == 0xFF ? 0 : std::min<std::size_t>(data[0] % 33, size - 1);
    if (data[0] != 0xFF)
        input.password.emplace(std::string_view(reinterpret_cast<const char*>(data + 1), length));
    const std::size_t start = 1 + length;
    input.der = {data + start, size - start};
    return input;
}

// Small enough that no input makes a run slow; real bundles' counts are irrelevant to the code paths.
// A key derivation may take 2 ms (about 8,000 iterations of PBKDF2-HMAC-SHA256), all the work 50 ms.
inline constexpr WorkLimits fuzz_work_limits{.ceiling_seconds = 0.05, .derivation_seconds = 0.002};

}  // namespace pfx::fuzz
