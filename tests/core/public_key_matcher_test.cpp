// Deciding from the encodings alone whether a certificate holds a key's public part must never contradict what
// OpenSSL decides after decoding both: a wrong `different` would drop the key's certificate, a wrong `same` would
// pair the key with another's certificate.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "fixtures.h"
#include "hostile_shapes.h"
#include "x509/carried_certificate.h"
#include "x509/certificate.h"

namespace pfx {
namespace {

using test::KeyType;
using Verdict = PublicKeyMatcher::Verdict;

// Returns a duplicate that writes its point compressed and leaves the given key unchanged. The
// result is null if duplicating or setting the format fails, so callers must check it.
EvpPkeyPtr with_compressed_point(const EVP_PKEY* key)
{
    EvpPkeyPtr copy(EVP_PKEY_dup(const_cast<EVP_PKEY*>(key)));
    if (!copy || EVP_PKEY_set_utf8_string_param(copy.get(), "point-format", "compressed") != 1)
        return nullptr;
    return copy;
}

// i2d_X509 allocates the buffer because out starts as null. The returned string copies the bytes
// before owner frees them, so the result does not depend on the certificate or the buffer.
std::string der_of(X509* certificate)
{
    unsigned char* out = nullptr;
    const int size = i2d_X509(certificate, &out);
    const OpenSslBytesPtr owner(out);
    return {reinterpret_cast<const char*>(out), static_cast<std::size_t>(size)};
}

// Checks each pair of keys twice: the verdict must be exactly the one in the table, and it must
// not contradict OpenSSL's own answer for the same certificate.
TEST(PublicKeyMatcher, AgreesWithOpenSslAndSettlesWhatTheEncodingsSettle)
{
    const EvpPkeyPtr rsa = test::make_key(KeyType::rsa);
    const EvpPkeyPtr other_rsa = test::make_key(KeyType::rsa);
    const EvpPkeyPtr ec = test::make_key(KeyType::ec_p256);
    const EvpPkeyPtr other_ec = test::make_key(KeyType::ec_p256);
    const EvpPkeyPtr ec_compressed = with_compressed_point(ec.get());
    const EvpPkeyPtr other_ec_compressed = with_compressed_point(other_ec.get());
    ASSERT_TRUE(ec_compressed && other_ec_compressed);
    const EvpPkeyPtr p384(EVP_EC_gen("P-384"));
    // Duplicates again, as the encoding is a property of the key object. With "explicit" the
    // curve's parameters are written out in place of its name, so the same point on the same curve
    // gets different bytes.
    const EvpPkeyPtr ec_explicit(EVP_PKEY_dup(ec.get()));
    const EvpPkeyPtr other_ec_explicit(EVP_PKEY_dup(other_ec.get()));
    ASSERT_EQ(EVP_PKEY_set_utf8_string_param(ec_explicit.get(), "encoding", "explicit"), 1);
    ASSERT_EQ(EVP_PKEY_set_utf8_string_param(other_ec_explicit.get(), "encoding", "explicit"), 1);
    const EvpPkeyPtr ed = test::make_key(KeyType::ed25519);
    const EvpPkeyPtr other_ed = test::make_key(KeyType::ed25519);

    // `key` is the one being looked for, `certified` the one put into the certificate. `expected`
    // may be undecided, which means the encodings do not settle it. A compressed point shows x but
    // not y in full, so another x proves `different`, while the same x stays undecided.
    struct Case {
        const char* name;
        EVP_PKEY* key;
        EVP_PKEY* certified;
        Verdict expected;
    };
    // clang-format off
    const Case cases[] = {
        {"rsa, its own certificate",                    rsa.get(), rsa.get(),                 Verdict::same},
        {"rsa, another rsa key",                        rsa.get(), other_rsa.get(),           Verdict::different},
        {"rsa, an ec key",                              rsa.get(), ec.get(),                  Verdict::different},
        {"ec, its own certificate",                     ec.get(),  ec.get(),                  Verdict::same},
        {"ec, its own point compressed",                ec.get(),  ec_compressed.get(),       Verdict::undecided},
        {"ec, another point on the curve",              ec.get(),  other_ec.get(),            Verdict::different},
        {"ec, another point compressed",                ec.get(),  other_ec_compressed.get(), Verdict::different},
        {"ec, another curve: decoded to be sure",       ec.get(),  p384.get(),                Verdict::undecided},
        {"ec, its own point, the curve written out",    ec.get(),  ec_explicit.get(),         Verdict::undecided},
        {"ec, another point, the curve written out",    ec.get(),  other_ec_explicit.get(),   Verdict::undecided},
        {"ec, its curve written out, a p384 key",       p384.get(), ec_explicit.get(),        Verdict::different},
        {"ed25519, its own certificate",                ed.get(),  ed.get(),                  Verdict::same},
        {"ed25519, another ed25519 key",                ed.get(),  other_ed.get(),            Verdict::different},
        {"ed25519, an rsa key",                         ed.get(),  rsa.get(),                 Verdict::different},
    };
    // clang-format on
    for (const Case& tried : cases) {
        SCOPED_TRACE(tried.name);
        const X509Ptr certificate = test::make_certificate("matched", tried.certified);
        // The reference answer, from OpenSSL comparing the decoded keys. It returns 1 for a match,
        // and everything else counts as not held.
        const bool holds = X509_check_private_key(certificate.get(), tried.key) == 1;
        const std::string der = der_of(certificate.get());
        const PublicKeyMatcher matcher(tried.key);

        const Verdict verdict = matcher.compare(test::as_bytes(der));
        EXPECT_EQ(verdict, tried.expected);
        // Undecided is allowed whatever the truth is; a settled verdict must equal it. If holds is
        // true and the verdict is `different`, this compares true with false and fails.
        EXPECT_TRUE(verdict == Verdict::undecided || holds == (verdict == Verdict::same));
        // holds_key has to give a final answer even where compare does not. For the key's own
        // point compressed, compare says undecided, holds is true, and the result here must not be
        // null.
        EXPECT_EQ(matcher.holds_key(CarriedCertificate::copy_of(certificate.get())) != nullptr, holds);
    }
}

// A certificate whose key lies on explicit parameters that equal no named curve cannot hold a key this program
// opens (such private keys are refused): it is settled from the encoding, and its key never decoded.
TEST(PublicKeyMatcher, PassesOverKeysOnCurvesThatAreNotNamed)
{
    const EvpPkeyPtr ec = test::make_key(KeyType::ec_p256);
    // The curve has to be written out in the certificate before unnamed_curve can turn it into one
    // without a name. The duplicate keeps ec on its named curve, since ec is the key given to the
    // matcher.
    const EvpPkeyPtr on_explicit(EVP_PKEY_dup(ec.get()));
    ASSERT_EQ(EVP_PKEY_set_utf8_string_param(on_explicit.get(), "encoding", "explicit"), 1);
    const std::string der = test::unnamed_curve(der_of(test::make_certificate("unnamed", on_explicit.get()).get()));
    // Runs the same bytes with the matcher's second argument on and off. Off, compare must leave
    // the question open, which shows that the `different` of the other round came from the
    // encoding.
    for (const bool by_encoding : {true, false}) {
        const PublicKeyMatcher matcher(ec.get(), by_encoding);
        EXPECT_EQ(matcher.compare(test::as_bytes(der)), by_encoding ? Verdict::different : Verdict::undecided);
        // Both rounds must end without a match: what compare leaves undecided must not become a
        // match when holds_key settles it.
        EXPECT_EQ(matcher.holds_key(CarriedCertificate(nullptr, test::as_bytes(der))), nullptr);
    }
}

}  // namespace
}  // namespace pfx
