// Certificates that are only carried along, and keys, are decoded in library contexts of the decoding thread's
// own. What is decoded keeps a pointer to its context, and the context passes to another thread once its thread
// ends: it must stay whole, on any thread, however many threads come and go, and a key must still meet objects
// of the default context as its own.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "crypto/crypto_providers.h"
#include "fixtures.h"
#include "x509/certificate.h"

namespace pfx {
namespace {

// Threads that wait until all of them have arrived: a mutex and a condition variable rather than std::latch,
// whose wait in the MinGW build's library can miss a wake-up.
class Meeting {
public:
    explicit Meeting(int threads) : missing_(threads) {}
    void arrive_and_wait()
    {
        std::unique_lock lock(mutex_);
        if (--missing_ == 0)
            all_here_.notify_all();
        all_here_.wait(lock, [&] { return missing_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable all_here_;
    int missing_;
};

std::string der_of(X509* certificate)
{
    unsigned char* out = nullptr;
    const int size = i2d_X509(certificate, &out);
    const OpenSslBytesPtr owner(out);
    return size > 0 ? std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(size)) : std::string();
}

TEST(CarryingContext, ACertificateOutlivesTheThreadThatDecodedIt)
{
    const EvpPkeyPtr key = test::make_key(test::KeyType::ed25519);
    std::vector<std::string> encodings;
    for (int index = 0; index < 8; ++index)
        encodings.push_back(der_of(test::make_certificate("carried " + std::to_string(index), key.get()).get()));

    // Each certificate decoded on a thread of its own that ends before the next starts, so that every thread after
    // the first decodes in the context its predecessor gave back.
    std::vector<X509Ptr> decoded(encodings.size());
    std::vector<OSSL_LIB_CTX*> contexts(encodings.size());
    for (std::size_t index = 0; index < encodings.size(); ++index) {
        std::thread([&, index] {
            decoded[index] = decode_carried_certificate(test::as_bytes(encodings[index]));
            contexts[index] = carrying_context();
        }).join();
    }
    for (std::size_t index = 0; index < encodings.size(); ++index) {
        ASSERT_TRUE(decoded[index]) << index;
        EXPECT_EQ(der_of(decoded[index].get()), encodings[index]) << index;
#ifndef _WIN32
        // On Windows a thread's context stays its own when it ends (see ThreadLease).
        EXPECT_EQ(contexts[index], contexts[0]) << "a context given back is taken again, not made anew";
#endif
    }
    // Two threads that hold their contexts at once decode in two; both certificates stay whole after both end.
    OSSL_LIB_CTX* beside[2] = {};
    X509Ptr pair[2];
    Meeting both_hold(2);
    {
        std::jthread first([&] {
            pair[0] = decode_carried_certificate(test::as_bytes(encodings[0]));
            beside[0] = carrying_context();
            both_hold.arrive_and_wait();
        });
        pair[1] = decode_carried_certificate(test::as_bytes(encodings[1]));
        beside[1] = carrying_context();
        both_hold.arrive_and_wait();
    }
    EXPECT_NE(beside[0], beside[1]);
    EXPECT_EQ(der_of(pair[0].get()), encodings[0]);
    EXPECT_EQ(der_of(pair[1].get()), encodings[1]);
}

TEST(KeyContext, KeysDecodedOnThreadsThatEndedMatchTheirCertificateFromTheDefaultContext)
{
    const EvpPkeyPtr key = test::make_key(test::KeyType::ec_p256);
    const X509Ptr certificate = test::make_certificate("key's own", key.get());
    const Pkcs8InfoPtr info(EVP_PKEY2PKCS8(key.get()));
    ASSERT_TRUE(info);
    // Two threads at once, so that at least one decodes in a context of its own.
    EvpPkeyPtr decoded[2];
    OSSL_LIB_CTX* contexts[2] = {};
    Meeting both_hold(2);
    {
        std::jthread first([&] {
            decoded[0].reset(EVP_PKCS82PKEY_ex(info.get(), key_context(), nullptr));
            contexts[0] = key_context();
            both_hold.arrive_and_wait();
        });
        std::jthread second([&] {
            decoded[1].reset(EVP_PKCS82PKEY_ex(info.get(), key_context(), nullptr));
            contexts[1] = key_context();
            both_hold.arrive_and_wait();
        });
    }
    EXPECT_NE(contexts[0], contexts[1]);
    for (const EvpPkeyPtr& key_decoded : decoded) {
        ASSERT_TRUE(key_decoded);
        EXPECT_EQ(X509_check_private_key(certificate.get(), key_decoded.get()), 1);
        EXPECT_EQ(EVP_PKEY_eq(key_decoded.get(), key.get()), 1);
        EXPECT_EQ(test::key_pem(key_decoded.get()), test::key_pem(key.get()));
    }
}

}  // namespace
}  // namespace pfx
