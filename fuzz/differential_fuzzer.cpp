// The program's reader against OpenSSL's PKCS12_parse on arbitrary input: the outcomes must agree.
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"
#include "outcome.h"
#include "reference_open.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const pfx::fuzz::FuzzInput input = pfx::fuzz::split_input(data, size);
    std::string ours;
    try {
        ours = pfx::test::outcome_of(pfx::open_pfx(input.der, input.password, pfx::fuzz::fuzz_work_limits));
    } catch (const pfx::WorkRefused&) {
        return 0;  // refused before any work; PKCS12_parse would do that work, however long it takes
    } catch (const pfx::Pkcs12Error& rejected) {
        ours = std::string("failed: ") + rejected.what();
    }
    const pfx::test::ReferenceResult reference = pfx::test::reference_open(input.der, input.password);
    const std::string expected = reference.contents
                                     ? pfx::test::outcome_of(*reference.contents)
                                     : "failed: " + (reference.description_comparable ? reference.description : "*");
    const bool agree = pfx::test::outcomes_agree(ours, expected);
    if (!agree) {
        std::fprintf(stderr, "ours:\n%s\nPKCS12_parse:\n%s\n", ours.c_str(), expected.c_str());
        std::abort();
    }
    return 0;
}
