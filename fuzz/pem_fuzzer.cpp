// Reading arbitrary text as PEM files to pack: a key password, then the text of two files, split at the first
// NUL byte (so that a key and its certificates may sit in either).
#include <algorithm>
#include <cstdlib>

#include "fuzz_input.h"
#include "pem/pem_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const pfx::fuzz::FuzzInput input = pfx::fuzz::split_input(data, size);
    const auto split = std::find(input.der.begin(), input.der.end(), 0);
    const auto first_end = static_cast<std::size_t>(split - input.der.begin());
    const pfx::PemText texts[] = {
        {"first.pem", input.der.first(first_end)},
        {"second.pem", input.der.subspan(std::min(first_end + 1, input.der.size()))},
    };
    const pfx::KeyPasswordSupplier key_password = [&input]() -> std::optional<pfx::SecretBytes> {
        if (!input.password)
            return std::nullopt;
        return pfx::SecretBytes(input.password->view());
    };
    try {
        // What assembles holds its one key, and its chain is among its certificates.
        const pfx::AssembledContents assembled = pfx::read_pem_bundle(texts, key_password, pfx::fuzz::fuzz_work_limits);
        if (!assembled.contents.private_key ||
            assembled.chain_length > assembled.contents.additional_certificates.size())
            std::abort();
    } catch (const std::exception&) {
        // Refusals are the expected outcome for most inputs; crashes, leaks and undefined behaviour are not.
    }
    return 0;
}
