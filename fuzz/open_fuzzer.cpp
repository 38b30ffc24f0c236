// Opening arbitrary bytes with an arbitrary password, then everything the program does with what opens.
#include <cstdlib>

#include "fuzz_input.h"
#include "pem/pem_bundle.h"
#include "pkcs12/pfx_inspect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const pfx::fuzz::FuzzInput input = pfx::fuzz::split_input(data, size);
    try {
        const pfx::PfxContents contents = pfx::open_pfx(input.der, input.password, pfx::fuzz::fuzz_work_limits);
        // A bundle with a key always has a PEM form, the key's block at least.
        if (contents.private_key && pfx::pem_bundle(contents).size() == 0)
            std::abort();
        static_cast<void>(pfx::inspect_pfx(input.der, input.password, pfx::fuzz::fuzz_work_limits));
    } catch (const std::exception&) {
        // Refusals are the expected outcome for most inputs; crashes, leaks and undefined behaviour are not.
    }
    return 0;
}
