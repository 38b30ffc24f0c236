// The whole chain on whatever opens: open, PEM, re-encode, re-open; the re-opened bundle must be the same.
#include <cstdlib>

#include "fuzz_input.h"
#include "pem/pem_bundle.h"
#include "pkcs12/pfx_encode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const pfx::fuzz::FuzzInput input = pfx::fuzz::split_input(data, size);
    pfx::PfxContents contents;
    try {
        contents = pfx::open_pfx(input.der, input.password, pfx::fuzz::fuzz_work_limits);
    } catch (const std::exception&) {
        return 0;
    }
    if (!contents.private_key || !input.password || input.password->empty())
        return 0;
    // A key or certificate that decodes can still fail to encode; the conversions report that as a failure to
    // save. What encodes must come back the same from the upgrade.
    std::optional<pfx::SecretBytes> pem;
    std::optional<pfx::SecretBytes> upgraded;
    try {
        pem = pfx::pem_bundle(contents);
        upgraded = pfx::encode_pfx(contents, input.password, pfx::Pkcs12Protection{.iterations = 1});
    } catch (const std::exception&) {
        return 0;
    }
    const pfx::PfxContents reopened = pfx::open_pfx(upgraded->bytes(), input.password);
    if (pfx::pem_bundle(reopened).view() != pem->view())
        std::abort();  // the upgrade lost or reordered something
    return 0;
}
