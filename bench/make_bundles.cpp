// Writes the benchmark bundles: a key, its certificate and further certificates up to a total of 1, 100, 1,000
// and 5,000, under legacy protection (RC2-40 certificates, 3DES key, SHA-1 MAC, 2,048 iterations) and modern
// protection (AES-256-CBC with PBKDF2-HMAC-SHA256, SHA-256 MAC, 2,048 iterations). Password: "bench".
#include <cstdio>
#include <string>

#include <openssl/pem.h>

#include "fixtures.h"

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    using namespace pfx;
    const EvpPkeyPtr ca_key = test::make_key(test::KeyType::ec_p256);
    const X509Ptr ca = test::make_certificate("Bench CA", ca_key.get());
    const EvpPkeyPtr key = test::make_key(test::KeyType::rsa);
    const X509Ptr leaf = test::make_certificate("bench.example", key.get(), ca.get(), ca_key.get());
    std::vector<X509Ptr> others;
    for (int index = 1; index < 5000; ++index) {
        const EvpPkeyPtr other_key = index % 2 == 0 ? test::make_key(test::KeyType::ec_p256) : nullptr;
        others.push_back(test::make_certificate("Bench certificate " + std::to_string(index),
                                                index % 2 == 0 ? other_key.get() : ca_key.get(), ca.get(),
                                                ca_key.get()));
    }
    for (const int count : {1, 100, 1000, 5000}) {
        for (const bool legacy : {true, false}) {
            test::BundleSpec spec;
            spec.password = "bench";
            spec.key = key.get();
            spec.certificate = leaf.get();
            for (int index = 0; index + 1 < count; ++index)
                spec.additional_certificates.push_back(others[static_cast<std::size_t>(index)].get());
            spec.iterations = 2048;
            spec.key_cipher = legacy ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : NID_aes_256_cbc;
            spec.certificate_cipher = legacy ? NID_pbe_WithSHA1And40BitRC2_CBC : NID_aes_256_cbc;
            spec.mac_digest = legacy ? "SHA1" : "SHA256";
            const QString name = QString("%1/%2-%3.p12").arg(folder, legacy ? "legacy" : "modern").arg(count);
            test::write_bytes(name, test::make_bundle(spec));
        }
    }
    std::printf("bundles written to %s\n", argv[1]);
    return 0;
}
