// Writes a folder tree of typical bundles for bench/audit.sh: COUNT bundles (10,000 unless given), a hundred to a
// folder, each an RSA-2048 key with its certificate and a chain of two, under the protections exports use:
// OpenSSL 1.1 and `openssl -legacy` (RC2-40 and 3DES, a SHA-1 MAC, 2,048 iterations), OpenSSL 3 (AES-256 and a
// SHA-256 MAC, 2,048 iterations), Windows' TripleDES-SHA1 (2,000 iterations) and Java keytool (AES-256, 10,000
// iterations), in that proportion: 4, 4, 1, 1. Password "bench". A third argument sets every bundle's iteration
// count instead (20000: a tree whose key derivations dominate).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

using pfx::test::BundleRecipe;

// Typical shapes, each in the share exports have it among ten.
BundleRecipe protection_of(int index, BundleRecipe recipe)
{
    recipe.password = "bench";
    switch (index % 10) {
    case 0:
    case 1:
    case 2:
    case 3:
        recipe.key_cipher = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
        recipe.certificate_cipher = NID_pbe_WithSHA1And40BitRC2_CBC;
        recipe.mac_digest = "SHA1";
        recipe.iterations = 2048;
        break;
    case 4:
    case 5:
    case 6:
    case 7: recipe.iterations = 2048; break;
    case 8:
        recipe.key_cipher = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
        recipe.certificate_cipher = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
        recipe.mac_digest = "SHA1";
        recipe.iterations = 2000;
        break;
    default: recipe.iterations = 10'000; break;
    }
    return recipe;
}

BundleRecipe with_iterations(BundleRecipe recipe, int iterations)
{
    if (iterations > 0)
        recipe.iterations = iterations;
    return recipe;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER [COUNT [ITERATIONS]]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const int count = argc >= 3 ? std::atoi(argv[2]) : 10'000;
    // Every bundle at the same iteration count instead, for trees whose key derivations outweigh the rest.
    const int iterations = argc == 4 ? std::atoi(argv[3]) : 0;
    using pfx::test::KeyType;
    // A few keys and chains serve every bundle: what they cost to open does not depend on which they are.
    const pfx::EvpPkeyPtr root_key = pfx::test::make_key(KeyType::rsa);
    const pfx::X509Ptr root = pfx::test::make_certificate("Bench Root", root_key.get());
    const pfx::EvpPkeyPtr issuing_key = pfx::test::make_key(KeyType::rsa);
    const pfx::X509Ptr issuing =
        pfx::test::make_certificate("Bench Issuing CA", issuing_key.get(), root.get(), root_key.get());
    std::vector<pfx::EvpPkeyPtr> keys;
    std::vector<pfx::X509Ptr> leaves;
    for (int index = 0; index < 8; ++index) {
        keys.push_back(pfx::test::make_key(KeyType::rsa));
        leaves.push_back(pfx::test::make_certificate("host" + std::to_string(index) + ".example", keys.back().get(),
                                                     issuing.get(), issuing_key.get()));
    }
    for (int index = 0; index < count; ++index) {
        const std::filesystem::path shelf = folder / ("shelf-" + std::to_string(index / 100));
        std::filesystem::create_directories(shelf);
        BundleRecipe recipe;
        recipe.key = keys[index % keys.size()].get();
        recipe.certificate = leaves[index % leaves.size()].get();
        recipe.additional_certificates = {issuing.get(), root.get()};
        pfx::test::write_bytes(shelf / ("bundle-" + std::to_string(index) + (index % 2 == 0 ? ".pfx" : ".p12")),
                               pfx::test::make_bundle(with_iterations(protection_of(index, recipe), iterations)));
    }
    std::printf("%d bundles written to %s\n", count, argv[1]);
    return 0;
}
