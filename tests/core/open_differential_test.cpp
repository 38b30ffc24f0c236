// The program's own PKCS#12 reader against OpenSSL's PKCS12_parse, on well-formed and on damaged bundles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include <openssl/err.h>

#include "crypto/der.h"
#include "files/file_io.h"
#include "fixtures.h"
#include "hostile_shapes.h"
#include "outcome.h"
#include "pem/pem_bundle.h"
#include "pkcs12/pfx_open.h"
#include "reference_open.h"

namespace pfx {
namespace {

using test::BundleRecipe;
using test::KeyType;

std::string ours(std::span<const unsigned char> der, const std::optional<SecretBytes>& password)
{
    try {
        return test::outcome_of(open_pfx(der, password));
    } catch (const WorkRefused& refused) {
        return std::string("refused: ") + refused.what();
    } catch (const Pkcs12Error& rejected) {
        return std::string("failed: ") + rejected.what();
    }
}

std::string reference(std::span<const unsigned char> der, const std::optional<SecretBytes>& password)
{
    test::ReferenceResult result = test::reference_open(der, password);
    if (result.contents)
        return test::outcome_of(*result.contents);
    return "failed: " + (result.description_comparable ? result.description : std::string("*"));
}

// Outcomes that agree (test::outcomes_agree). A damaged copy that declares more work than the limits allow is
// refused before any work, also before the MAC check that PKCS12_parse makes first, so it agrees with any failure
// of the reference. A damaged key whose parts no longer fit together (an RSA key's primes that do not make its
// modulus) is refused as malformed, where PKCS12_parse, which does not check a key's parts, opens it.
void expect_agreement(const std::string& ours_seen, const std::string& reference_seen, int round)
{
    if (round >= 0 && ours_seen.starts_with("refused: ") && reference_seen.starts_with("failed: "))
        return;
    if (round >= 0 && ours_seen.starts_with("refused: ") && ours_seen.ends_with("the key is malformed"))
        return;
    EXPECT_TRUE(test::outcomes_agree(ours_seen, reference_seen))
        << "round " << round << "\nours: " << ours_seen << "\nPKCS12_parse: " << reference_seen;
}

struct Sample {
    std::string name;
    std::string der;
    std::optional<std::string> password;
};

// `der` with every constructed element in BER's indefinite-length form: what some producers write, and what the
// walk frames itself.
std::string indefinite(std::string_view der)
{
    std::string out;
    while (!der.empty()) {
        const auto header = der::read_header(test::as_bytes(der));
        if (!header || !header->length)
            return out + std::string(der);
        const std::string_view contents = der.substr(header->size, *header->length);
        if (header->constructed) {
            std::size_t identifier = 1;
            if ((der[0] & 0x1F) == 0x1F) {
                while ((der[identifier] & 0x80) != 0)
                    ++identifier;
                ++identifier;
            }
            out += der.substr(0, identifier);
            out += '\x80';
            out += indefinite(contents);
            out += std::string(2, '\0');
        } else {
            out += der.substr(0, header->size + *header->length);
        }
        der.remove_prefix(header->size + *header->length);
    }
    return out;
}

// `der` with every element's header in one of BER's other definite forms, its constructed contents likewise (the
// contents of primitive elements, such as an OCTET STRING that wraps another encoding, stay as they are): each
// non-empty length in four octets (OpenSSL's decoder refuses a long form for empty contents that end what encloses
// them), or each tag number in the high-tag form.
enum class BerHeaders { four_octet_lengths, high_tag_form };
std::string with_ber_headers(std::string_view der, BerHeaders form)
{
    std::string out;
    while (!der.empty()) {
        const auto header = der::read_header(test::as_bytes(der));
        if (!header || !header->length)
            return out + std::string(der);
        const std::string_view contents = der.substr(header->size, *header->length);
        const std::string inner = header->constructed ? with_ber_headers(contents, form) : std::string(contents);
        if (form == BerHeaders::high_tag_form && header->identifier_size == 1) {
            out += static_cast<char>(der[0] | 0x1F);
            out += static_cast<char>(header->number);
        } else {
            out += der.substr(0, header->identifier_size);
        }
        if (form == BerHeaders::four_octet_lengths && !inner.empty()) {
            out += '\x84';
            for (int shift = 24; shift >= 0; shift -= 8)
                out += static_cast<char>(inner.size() >> shift);
        } else {
            std::vector<unsigned char> length;
            der::append_header(length, 0, inner.size());
            out.append(length.begin() + 1, length.end());
        }
        out += inner;
        der.remove_prefix(header->size + *header->length);
    }
    return out;
}

// Safe contents nested in one another, with entries at each level, a name on one of them, and an empty one.
std::string nested_bags(bool ber)
{
    const test::KeyAndChain& shared = test::key_and_chain();
    const std::string leaf = test::certificate_bag_der(test::certificate_der(shared.leaf.get()));
    const std::string root = test::certificate_bag_der(test::certificate_der(shared.root.get()));
    const std::string intermediate = test::certificate_bag_der(test::certificate_der(shared.intermediate.get()));
    const std::string key = test::key_bag_der(test::private_key_info_der(shared.key.get()));
    const std::string name =
        test::der_sequence(test::der_object(NID_friendlyName) +
                           test::der_element(0x31, test::der_element(0x1E, std::string("\0n\0e\0s\0t", 8))));
    const std::string named =
        test::der_sequence(test::der_object(NID_safeContentsBag) +
                           test::der_context(0, test::der_sequence(leaf + root)) + test::der_element(0x31, name));
    const std::string bags = intermediate + test::safe_contents_bag_der(key + named) + test::safe_contents_bag_der("");
    const std::string contents = test::der_sequence(bags);
    const std::string part =
        test::der_sequence(test::der_object(NID_pkcs7_data) +
                           test::der_context(0, test::der_octet_string(ber ? indefinite(contents) : contents)));
    return test::pfx_der(ber ? indefinite(part) : part, "secret", "");
}

// The nested bags with every header in `form`, the bundle's own, its parts', and the key's and certificates' inside
// their bags (under a MAC, which covers the parts' octets, not the headers around them).
std::string nested_bags_in(BerHeaders form)
{
    const test::KeyAndChain& shared = test::key_and_chain();
    auto certificate = [&](X509* certificate) {
        return test::certificate_bag_der(with_ber_headers(test::certificate_der(certificate), form));
    };
    const std::string key = test::key_bag_der(with_ber_headers(test::private_key_info_der(shared.key.get()), form));
    const std::string bags = certificate(shared.intermediate.get()) +
                             test::safe_contents_bag_der(key + certificate(shared.leaf.get())) +
                             certificate(shared.root.get());
    const std::string part = test::der_sequence(
        test::der_object(NID_pkcs7_data) +
        test::der_context(0, test::der_octet_string(with_ber_headers(test::der_sequence(bags), form))));
    return with_ber_headers(test::pfx_der(with_ber_headers(part, form), "secret"), form);
}

std::vector<Sample> samples()
{
    const test::KeyAndChain& shared = test::key_and_chain();
    static const EvpPkeyPtr ed = test::make_key(KeyType::ed25519);
    static const X509Ptr ed_leaf = test::make_certificate("ed", ed.get());
    static const X509Ptr stranger = test::make_certificate("stranger", shared.root_key.get());

    std::vector<Sample> list;
    auto add = [&list](std::string name, BundleRecipe recipe, std::optional<std::string> typed) {
        list.push_back({std::move(name), test::make_bundle(recipe), std::move(typed)});
    };
    BundleRecipe chain = shared.bundle();
    chain.iterations = 1;  // cheap, since every mutation is opened twice
    add("chain", chain, "secret");
    add("chain_wrong_password", chain, "wrong");
    add("chain_absent_password", chain, std::nullopt);
    BundleRecipe legacy = chain;
    legacy.key_cipher = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
    legacy.certificate_cipher = NID_pbe_WithSHA1And40BitRC2_CBC;
    add("legacy", legacy, "secret");
    BundleRecipe unprotected = chain;
    unprotected.password.reset();
    add("null_password", unprotected, std::nullopt);
    BundleRecipe empty_password = chain;
    empty_password.password = "";
    add("empty_password", empty_password, std::nullopt);
    BundleRecipe plain = chain;
    plain.key_cipher = -1;
    plain.certificate_cipher = -1;
    plain.with_mac = false;
    add("plain_no_mac", plain, "anything");
    BundleRecipe no_mac = chain;
    no_mac.with_mac = false;
    add("no_mac", no_mac, "secret");
    add("no_mac_wrong_password", no_mac, "wrong");
    BundleRecipe ed_first = chain;
    ed_first.key = ed.get();
    ed_first.certificate = nullptr;
    // The key's certificate stands between others: the reader must pick it out.
    ed_first.additional_certificates = {stranger.get(), ed_leaf.get(), shared.root.get()};
    add("key_certificate_in_the_middle", ed_first, "secret");
    BundleRecipe keyless;
    keyless.additional_certificates = {shared.intermediate.get(), shared.root.get()};
    keyless.iterations = 1;
    add("keyless", keyless, "secret");
    // Safe contents nested in one another, in DER and in BER's indefinite lengths, without a MAC so that damage
    // reaches the structure.
    list.push_back({"nested", nested_bags(false), "secret"});
    // An extra certificate whose friendly name is a UTF8String, which PKCS12_parse refuses and the openssl command
    // reads: the reference reads it as the command does.
    {
        std::vector<test::PartRecipe> parts(2);
        parts[0].cipher = NID_aes_256_cbc;
        parts[0].bags.push_back(test::certificate_bag(shared.leaf.get(), "leaf"));
        parts[0].bags.push_back(test::certificate_bag_utf8_name(shared.intermediate.get(), "Zwischen-CA \xC3\xA9"));
        parts[1].bags.push_back(test::key_bag(shared.key.get()));
        parts[1].bags.push_back(test::certificate_bag_utf8_name(shared.root.get(), "root\xF0\x9F\x94\x91"));
        list.push_back({"utf8_friendly_names", test::make_bundle_of(std::move(parts)), "secret"});
    }
    list.push_back({"nested_indefinite", nested_bags(true), "secret"});
    list.push_back({"nested_four_octet_lengths", nested_bags_in(BerHeaders::four_octet_lengths), "secret"});
    list.push_back({"nested_high_tag_form", nested_bags_in(BerHeaders::high_tag_form), "secret"});
    // A part whose OCTET STRING, last in what encloses it, gives its empty contents a long-form length: Debian 12's
    // OpenSSL (3.0.19) refuses that ("header too long"), the Windows build's (3.0.22) takes it. The walk reads the
    // part as DER and leaves what is not DER to the decoder, so it agrees with either; a cursor that took the long
    // form itself failed later, in other words, under the first.
    {
        const std::string info =
            test::der_object(NID_pkcs7_data) + test::der_context(0, std::string("\x04\x81\x00", 3));
        list.push_back({"empty_string_in_long_form", test::pfx_der(test::der_sequence(info), "secret"), "secret"});
    }
    return list;
}

class AgreesWithPkcs12Parse : public testing::TestWithParam<Sample> {};

void PrintTo(const Sample& sample, std::ostream* os)
{
    *os << sample.name;
}

TEST_P(AgreesWithPkcs12Parse, OnTheBundleAndOnDamagedCopies)
{
    const Sample& sample = GetParam();
    const std::optional<SecretBytes> password =
        sample.password ? std::optional<SecretBytes>(SecretBytes(*sample.password)) : std::nullopt;
    const std::string whole = ours(test::as_bytes(sample.der), password);
    expect_agreement(whole, reference(test::as_bytes(sample.der), password), -1);
    // The nested samples hold a key and three certificates: they open.
    if (sample.name.starts_with("nested")) {
        EXPECT_TRUE(whole.starts_with("key:yes")) << whole;
    }
    if (sample.name == "utf8_friendly_names") {
        EXPECT_THAT(whole, testing::HasSubstr("Zwischen-CA \xC3\xA9|")) << whole;
        EXPECT_THAT(whole, testing::HasSubstr("root\xF0\x9F\x94\x91|")) << whole;
    }

    // Single-byte changes all over the file, and truncations, from a fixed seed.
    std::mt19937 random(20261215);
    for (int round = 0; round < 300; ++round) {
        std::string damaged = sample.der;
        if (round % 10 == 9) {
            damaged.resize(random() % damaged.size());
        } else {
            const std::size_t at = random() % damaged.size();
            damaged[at] = static_cast<char>(damaged[at] ^ static_cast<char>(1 + random() % 255));
        }
        expect_agreement(ours(test::as_bytes(damaged), password), reference(test::as_bytes(damaged), password), round);
        if (HasFailure())
            return;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Samples, AgreesWithPkcs12Parse, testing::ValuesIn(samples()),
                         [](const testing::TestParamInfo<Sample>& info) { return info.param.name; });
// clang-format on

}  // namespace
}  // namespace pfx
