#include "core/pfx_open.h"

#include <climits>

#include <openssl/err.h>

#include "core/certificate.h"
#include "core/crypto_providers.h"
#include "core/pbe_params.h"

namespace pfx {

namespace {

[[noreturn]] void reject(std::string_view what_failed)
{
    throw Pkcs12Error(drain_openssl_errors(what_failed));
}

// Nested safe-contents bags deeper than this are refused; real bundles do not nest at all.
constexpr int max_nesting = 16;

Pkcs12Ptr decode_pkcs12(std::span<const unsigned char> der)
{
    if (der.empty())
        reject("the file is empty");
    if (der.size() > static_cast<std::size_t>(LONG_MAX))
        reject("the file is too large to be a PKCS#12 bundle");
    const unsigned char* cursor = der.data();
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size())));
    if (!p12)
        reject("the data is not a DER-encoded PKCS#12 structure");
    return p12;
}

// Admits each key derivation only while the iteration counts stay within bounds.
class WorkBudget {
public:
    explicit WorkBudget(const WorkLimits& limits) : limits_(limits), remaining_(limits.iterations_in_total) {}

    void admit(long iterations, std::string_view what)
    {
        // A count that does not fit a long reads as -1.
        if (iterations < 0 || iterations > limits_.iterations_per_derivation || iterations > remaining_) {
            const std::string count = iterations < 0 ? "an invalid or enormous number of" : std::to_string(iterations);
            throw WorkLimitError(std::string(what) + " asks for " + count +
                                 " iterations of key derivation, more than this program allows (" +
                                 std::to_string(limits_.iterations_per_derivation) + " each, " +
                                 std::to_string(limits_.iterations_in_total) + " in all)");
        }
        remaining_ -= iterations;
    }
    void admit(const X509_ALGOR* scheme, std::string_view what) { admit(describe_encryption(scheme).iterations, what); }

private:
    WorkLimits limits_;
    long remaining_;
};

long mac_iterations(const PKCS12* p12)
{
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12);
    // An absent count means one iteration (RFC 7292).
    return iterations == nullptr ? 1 : ASN1_INTEGER_get(iterations);
}

// Finds the password under which the MAC verifies, as PKCS12_parse does: an empty or absent password may be
// either a null or an empty one, which PKCS#12 tells apart. Returns the password to decrypt with.
const char* verify_mac(PKCS12* p12, const char* pass, WorkBudget& budget)
{
    const long iterations = mac_iterations(p12);
    if (pass == nullptr || *pass == '\0') {
        budget.admit(iterations, "the integrity MAC");
        if (PKCS12_verify_mac(p12, nullptr, 0) == 1)
            return nullptr;
        budget.admit(iterations, "the integrity MAC");
        if (PKCS12_verify_mac(p12, "", 0) == 1)
            return "";
    } else {
        budget.admit(iterations, "the integrity MAC");
        if (PKCS12_verify_mac(p12, pass, -1) == 1)
            return pass;
    }
    ERR_raise(ERR_LIB_PKCS12, PKCS12_R_MAC_VERIFY_FAILURE);
    reject("the integrity MAC does not match");
}

// Walks the bags as PKCS12_parse does: the first key found is the key; every X.509 certificate is collected in
// file order with its friendly name and local key ID; other bags are passed over. Returns false, with OpenSSL's
// error queue saying why, where PKCS12_parse would fail.
class BagWalker {
public:
    BagWalker(const char* pass, WorkBudget& budget) : pass_(pass), budget_(budget) {}

    bool walk(const STACK_OF(PKCS12_SAFEBAG)* bags, int depth)
    {
        for (int index = 0; index < sk_PKCS12_SAFEBAG_num(bags); ++index) {
            if (!visit(sk_PKCS12_SAFEBAG_value(bags, index), depth))
                return false;
        }
        return true;
    }

    EvpPkeyPtr key;
    std::vector<X509Ptr> certificates;

private:
    bool visit(PKCS12_SAFEBAG* bag, int depth)
    {
        const ASN1_TYPE* name = PKCS12_SAFEBAG_get0_attr(bag, NID_friendlyName);
        if (name != nullptr && name->type != V_ASN1_BMPSTRING)
            return false;
        const ASN1_TYPE* key_id = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
        if (key_id != nullptr && key_id->type != V_ASN1_OCTET_STRING)
            return false;

        switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag:
            if (!key)
                key.reset(EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag)));
            return key != nullptr;
        case NID_pkcs8ShroudedKeyBag: {
            if (key)
                return true;
            const X509_ALGOR* scheme = nullptr;
            X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &scheme, nullptr);
            if (scheme != nullptr)
                budget_.admit(scheme, "the private key's encryption");
            const Pkcs8InfoPtr decrypted(PKCS12_decrypt_skey(bag, pass_, -1));
            if (!decrypted)
                return false;
            key.reset(EVP_PKCS82PKEY(decrypted.get()));
            return key != nullptr;
        }
        case NID_certBag:
            if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate)
                return true;
            return collect_certificate(bag, name, key_id);
        case NID_safeContentsBag:
            if (depth >= max_nesting)
                reject("the bundle's contents are nested too deeply");
            return walk(PKCS12_SAFEBAG_get0_safes(bag), depth + 1);
        default:
            return true;
        }
    }

    bool collect_certificate(const PKCS12_SAFEBAG* bag, const ASN1_TYPE* name, const ASN1_TYPE* key_id)
    {
        // Decoded without its public key, which costs more than all the rest; the key's certificate is found by
        // comparing encoded public keys instead (see open_pfx).
        X509Ptr certificate = decode_carried_certificate(bag);
        if (!certificate)
            return false;
        if (key_id != nullptr && X509_keyid_set1(certificate.get(), key_id->value.octet_string->data,
                                                 key_id->value.octet_string->length) != 1) {
            return false;
        }
        if (name != nullptr) {
            unsigned char* utf8 = nullptr;
            const int length = ASN1_STRING_to_UTF8(&utf8, name->value.bmpstring);
            const OpenSslBytesPtr owned(utf8);
            if (length >= 0 && X509_alias_set1(certificate.get(), utf8, length) != 1)
                return false;
        }
        certificates.push_back(std::move(certificate));
        return true;
    }

    const char* pass_;
    WorkBudget& budget_;
};

bool walk_safes(PKCS12* p12, const char* pass, BagWalker& walker, WorkBudget& budget)
{
    const Pkcs7StackPtr safes(PKCS12_unpack_authsafes(p12));
    if (!safes)
        return false;
    for (int index = 0; index < sk_PKCS7_num(safes.get()); ++index) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), index);
        SafeBagStackPtr bags;
        switch (OBJ_obj2nid(safe->type)) {
        case NID_pkcs7_data:
            bags.reset(PKCS12_unpack_p7data(safe));
            break;
        case NID_pkcs7_encrypted:
            if (safe->d.encrypted != nullptr && safe->d.encrypted->enc_data != nullptr)
                budget.admit(safe->d.encrypted->enc_data->algorithm, "the certificates' encryption");
            bags.reset(PKCS12_unpack_p7encdata(safe, pass, -1));
            break;
        default:
            continue;  // enveloped or other contents cannot be opened with a password
        }
        if (!bags || !walker.walk(bags.get(), 0))
            return false;
    }
    return true;
}

}  // namespace

PfxContents open_pfx(std::span<const unsigned char> der, const std::optional<SecretBytes>& password,
                     const WorkLimits& limits)
{
    load_crypto_providers();
    CleanErrorQueue clean_queue;

    Pkcs12Ptr p12 = decode_pkcs12(der);
    WorkBudget budget(limits);
    const char* pass = password ? password->data() : nullptr;
    // A bundle without a MAC is decrypted with the password as given. (OpenSSL 3.0's PKCS12_parse instead
    // demands a MAC whenever a password is given and reports its absence as "mac verify failure".)
    if (PKCS12_mac_present(p12.get()) == 1)
        pass = verify_mac(p12.get(), pass, budget);
    else if (pass != nullptr && *pass == '\0')
        pass = nullptr;

    BagWalker walker(pass, budget);
    if (!walk_safes(p12.get(), pass, walker, budget)) {
        // PKCS12_parse adds its own summary, except after an unsupported algorithm, whose entry speaks for itself.
        const unsigned long last = ERR_peek_last_error();
        if (ERR_GET_LIB(last) != ERR_LIB_EVP && ERR_GET_REASON(last) != EVP_R_UNSUPPORTED_ALGORITHM)
            ERR_raise(ERR_LIB_PKCS12, PKCS12_R_PARSE_ERROR);
        reject("the bundle's contents could not be read");
    }

    // The key's certificate is the first whose public key matches the private key (X509_check_private_key); the
    // rest keep file order. Identical encodings of the public key settle a match at once. Otherwise the
    // certificate is decoded fully and checked as PKCS12_parse checks it, since one key can be encoded in more
    // than one way.
    PfxContents contents;
    contents.private_key = std::move(walker.key);
    contents.additional_certificates.reserve(walker.certificates.size());
    const std::string key_info = contents.private_key ? public_key_info(contents.private_key.get()) : "";
    for (X509Ptr& certificate : walker.certificates) {
        if (contents.private_key && !contents.certificate) {
            if (!key_info.empty() && public_key_info(certificate.get()) == key_info) {
                contents.certificate = std::move(certificate);
                continue;
            }
            ERR_set_mark();
            X509Ptr decoded = decode_fully(certificate.get());
            const bool matches = decoded && X509_check_private_key(decoded.get(), contents.private_key.get()) == 1;
            ERR_pop_to_mark();
            if (matches) {
                contents.certificate = std::move(decoded);
                continue;
            }
        }
        contents.additional_certificates.push_back(std::move(certificate));
    }
    return contents;
}

}  // namespace pfx
