#include "bench_bundles.h"

#include <string>
#include <vector>

#include "fixtures.h"

namespace pfx::bench {

namespace {

// One CA, one RSA key with its certificate, and 4,999 further certificates (half of them with keys of their
// own), made once per process.
struct Material {
    EvpPkeyPtr ca_key = test::make_key(test::KeyType::ec_p256);
    X509Ptr ca = test::make_certificate("Bench CA", ca_key.get());
    EvpPkeyPtr key = test::make_key(test::KeyType::rsa);
    X509Ptr leaf = test::make_certificate("bench.example", key.get(), ca.get(), ca_key.get());
    std::vector<X509Ptr> others;

    Material()
    {
        for (int index = 1; index < 5000; ++index) {
            const EvpPkeyPtr own_key = index % 2 == 0 ? test::make_key(test::KeyType::ec_p256) : nullptr;
            others.push_back(test::make_certificate("Bench certificate " + std::to_string(index),
                                                    own_key ? own_key.get() : ca_key.get(), ca.get(), ca_key.get()));
        }
    }
};

// RSA certificates: 16 RSA-2048 keys among them (making a key takes long), each certificate with its own
// subject and serial, signed by an RSA-2048 CA; made as far as asked and kept for the process.
const std::vector<X509Ptr>& rsa_certificates(int count)
{
    static const EvpPkeyPtr ca_key = test::make_key(test::KeyType::rsa);
    static const X509Ptr ca = test::make_certificate("Bench RSA CA", ca_key.get());
    static std::vector<EvpPkeyPtr> keys;
    static std::vector<X509Ptr> made;
    while (keys.size() < 16)
        keys.push_back(test::make_key(test::KeyType::rsa));
    while (made.size() < static_cast<std::size_t>(count)) {
        const std::size_t index = made.size();
        made.push_back(test::make_certificate("Bench RSA certificate " + std::to_string(index + 1),
                                              keys[index % keys.size()].get(), ca.get(), ca_key.get()));
    }
    return made;
}

void protect(test::BundleRecipe& recipe, bool legacy)
{
    recipe.password = password;
    recipe.iterations = 2048;
    recipe.key_cipher = legacy ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : NID_aes_256_cbc;
    recipe.certificate_cipher = legacy ? NID_pbe_WithSHA1And40BitRC2_CBC : NID_aes_256_cbc;
    recipe.mac_digest = legacy ? "SHA1" : "SHA256";
}

}  // namespace

std::string make_bundle(int certificates, bool legacy, bool with_key)
{
    static const Material material;
    test::BundleRecipe recipe;
    protect(recipe, legacy);
    recipe.key = with_key ? material.key.get() : nullptr;
    recipe.certificate = with_key ? material.leaf.get() : nullptr;
    if (!with_key)
        recipe.additional_certificates.push_back(material.leaf.get());
    for (int index = 0; index + 1 < certificates; ++index)
        recipe.additional_certificates.push_back(material.others[static_cast<std::size_t>(index)].get());
    return test::make_bundle(recipe);
}

std::string make_bundle(const Shape& shape)
{
    static const Material material;
    static const EvpPkeyPtr ed25519_key = test::make_key(test::KeyType::ed25519);
    static const X509Ptr ed25519 = test::make_certificate("Bench Ed25519", ed25519_key.get());
    test::BundleRecipe recipe;
    protect(recipe, shape.legacy);
    recipe.key = material.key.get();
    const int others = shape.certificates - 1;
    for (int index = 0; index < others; ++index) {
        X509* certificate = nullptr;
        switch (shape.carried) {
        case Carried::mixed: certificate = material.others[static_cast<std::size_t>(index)].get(); break;
        case Carried::rsa: certificate = rsa_certificates(others)[static_cast<std::size_t>(index)].get(); break;
        case Carried::ed25519_repeated: certificate = ed25519.get(); break;
        }
        recipe.additional_certificates.push_back(certificate);
    }
    // Without a certificate named as the key's, the encoder writes all of them in the given order and the key's
    // certificate is found by its public key, as a reader finds it.
    if (shape.key_last)
        recipe.additional_certificates.push_back(material.leaf.get());
    else
        recipe.certificate = material.leaf.get();
    return test::make_bundle(recipe);
}

}  // namespace pfx::bench
