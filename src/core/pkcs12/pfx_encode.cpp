#include "pkcs12/pfx_encode.h"

#include <climits>
#include <exception>
#include <thread>

#include "crypto/crypto_providers.h"
#include "crypto/openssl_error.h"
#include "x509/certificate.h"

namespace pfx {

namespace {

// The certificate's SHA-1 digest as its local key ID, the value OpenSSL and Windows give the pair.
struct LocalKeyId {
    unsigned char bytes[EVP_MAX_MD_SIZE] = {};
    unsigned int length = 0;
};

LocalKeyId local_key_id_of(X509* certificate)
{
    LocalKeyId id;
    if (!certificate_digest(certificate, EVP_sha1(), id.bytes, &id.length))
        throw_openssl_error("the certificate's key ID could not be computed");
    return id;
}

void name_and_tie(PKCS12_SAFEBAG* bag, const LocalKeyId* id)
{
    if (PKCS12_add_friendlyname_asc(bag, upgrade_friendly_name.data(),
                                    static_cast<int>(upgrade_friendly_name.size())) != 1) {
        throw_openssl_error("the friendly name could not be set");
    }
    if (id != nullptr &&
        PKCS12_add_localkeyid(bag, const_cast<unsigned char*>(id->bytes), static_cast<int>(id->length)) != 1) {
        throw_openssl_error("the local key ID could not be set");
    }
}

void push(STACK_OF(PKCS12_SAFEBAG) * bags, SafeBagPtr bag)
{
    if (sk_PKCS12_SAFEBAG_push(bags, bag.get()) <= 0)
        throw_openssl_error("out of memory");
    bag.release();
}

void push(STACK_OF(PKCS7) * safes, Pkcs7Ptr safe)
{
    if (sk_PKCS7_push(safes, safe.get()) <= 0)
        throw_openssl_error("out of memory");
    safe.release();
}

SafeBagStackPtr certificate_bags(const PfxContents& contents, const LocalKeyId* key_id)
{
    SafeBagStackPtr bags(sk_PKCS12_SAFEBAG_new_null());
    if (!bags)
        throw_openssl_error("out of memory");
    auto add = [&bags](X509* certificate, const LocalKeyId* id, bool named) {
        SafeBagPtr bag(PKCS12_SAFEBAG_create_cert(certificate));
        if (!bag)
            throw_openssl_error("a certificate could not be packed");
        if (named)
            name_and_tie(bag.get(), id);
        push(bags.get(), std::move(bag));
    };
    if (contents.certificate)
        add(contents.certificate.get(), key_id, true);
    for (const X509Ptr& certificate : contents.additional_certificates)
        add(certificate.get(), nullptr, false);
    return bags;
}

// Whether `encryption` names a password-based scheme of its own (such as PKCS#12's) rather than a cipher for
// PBES2; PKCS12_pack_p7encdata_ex tells them apart the same way.
bool is_pkcs12_scheme(int encryption)
{
    return EVP_PBE_find(EVP_PBE_TYPE_OUTER, encryption, nullptr, nullptr, nullptr) == 1;
}

SafeBagPtr shrouded_key_bag(EVP_PKEY* key, std::string_view password, const Pkcs12Protection& protection)
{
    Pkcs8InfoPtr key_info(EVP_PKEY2PKCS8(key));
    if (!key_info)
        throw_openssl_error("the private key could not be encoded");
    X509AlgorPtr scheme(is_pkcs12_scheme(protection.encryption)
                            ? PKCS5_pbe_set_ex(protection.encryption, protection.iterations, nullptr,
                                               protection.encryption_salt_length, nullptr)
                            : PKCS5_pbe2_set_iv_ex(EVP_get_cipherbynid(protection.encryption), protection.iterations,
                                                   nullptr, protection.encryption_salt_length, nullptr,
                                                   NID_hmacWithSHA256, nullptr));
    if (!scheme)
        throw_openssl_error("the key encryption could not be set up");
    X509SigPtr encrypted(PKCS8_set0_pbe_ex(password.data(), static_cast<int>(password.size()), key_info.get(),
                                           scheme.get(), nullptr, nullptr));
    if (!encrypted)
        throw_openssl_error("the private key could not be encrypted");
    scheme.release();  // now owned by `encrypted`
    SafeBagPtr bag(PKCS12_SAFEBAG_create0_pkcs8(encrypted.get()));
    if (!bag)
        throw_openssl_error("out of memory");
    encrypted.release();  // now owned by `bag`
    return bag;
}

}  // namespace

std::vector<unsigned char> encode_pfx(const PfxContents& contents, const std::optional<SecretBytes>& password,
                                      const Pkcs12Protection& protection, WorkProgress* progress)
{
    load_crypto_providers();
    CleanErrorQueue clean_queue;
    // PKCS#12 readers take the password as a C string, up to its first NUL byte; so does open_pfx. The new
    // bundle is protected with exactly those bytes, so that it opens with the password that opened the input.
    const std::string_view effective = password ? std::string_view(password->data()) : std::string_view();
    if (effective.empty())
        throw OpenSslError("the password is empty, and the new bundle's encryption needs a password of at least one "
                           "character");
    if (effective.size() > static_cast<std::size_t>(INT_MAX))
        throw OpenSslError("the password is too long");
    if (!contents.private_key)
        throw OpenSslError("the bundle holds no private key");
    const int password_length = static_cast<int>(effective.size());
    const std::int64_t derivations = contents.certificate || !contents.additional_certificates.empty() ? 3 : 2;
    std::int64_t done = 0;
    auto advance = [&] {
        done += protection.iterations;
        if (progress != nullptr && !progress->advance(done, derivations * protection.iterations))
            throw Cancelled();
    };

    std::optional<LocalKeyId> key_id;
    if (contents.certificate)
        key_id = local_key_id_of(contents.certificate.get());
    const LocalKeyId* id = key_id ? &*key_id : nullptr;

    Pkcs7StackPtr safes(sk_PKCS7_new_null());
    if (!safes)
        throw_openssl_error("out of memory");

    // The key's encryption and the certificates' are one key derivation each, independent of each other: the key's
    // runs on a thread of its own while the certificates' runs here (the MAC covers both, so it comes last). The
    // thread is joined before anything leaves this scope, also when the certificates' encryption fails or the
    // user stops.
    SafeBagPtr key_bag;
    std::exception_ptr key_failure;
    auto encrypt_key = [&] {
        try {
            key_bag = shrouded_key_bag(contents.private_key.get(), effective, protection);
        } catch (...) {
            key_failure = std::current_exception();
        }
    };
    SafeBagStackPtr certificates = certificate_bags(contents, id);
    const bool side_by_side = sk_PKCS12_SAFEBAG_num(certificates.get()) > 0 && std::thread::hardware_concurrency() > 1;
    std::jthread key_thread;
    if (side_by_side) {
        // A PKCS#12 scheme names its cipher and digest; PBES2 here is PBKDF2-HMAC-SHA256 with the given cipher.
        int cipher = protection.encryption;
        int digest = NID_sha256;
        const bool pkcs12_scheme =
            EVP_PBE_find(EVP_PBE_TYPE_OUTER, protection.encryption, &cipher, &digest, nullptr) == 1;
        fetch_ahead(OBJ_nid2sn(digest), pkcs12_scheme ? "PKCS12KDF" : "PBKDF2", OBJ_nid2sn(cipher));
        key_thread = std::jthread(encrypt_key);
    }

    // The certificates first, then the key, in the order OpenSSL's own encoder uses.
    if (sk_PKCS12_SAFEBAG_num(certificates.get()) > 0) {
        // A cipher's NID gives PBES2 with PBKDF2-HMAC-SHA256, OpenSSL's default; a PKCS#12 scheme's NID gives
        // that scheme.
        Pkcs7Ptr encrypted(PKCS12_pack_p7encdata_ex(protection.encryption, effective.data(), password_length, nullptr,
                                                    protection.encryption_salt_length, protection.iterations,
                                                    certificates.get(), nullptr, nullptr));
        if (!encrypted)
            throw_openssl_error("the certificates could not be encrypted");
        push(safes.get(), std::move(encrypted));
        advance();
    }

    SafeBagStackPtr key_bags(sk_PKCS12_SAFEBAG_new_null());
    if (!key_bags)
        throw_openssl_error("out of memory");
    if (side_by_side)
        key_thread.join();
    else
        encrypt_key();
    if (key_failure)
        std::rethrow_exception(key_failure);
    advance();
    name_and_tie(key_bag.get(), id);
    push(key_bags.get(), std::move(key_bag));
    Pkcs7Ptr key_safe(PKCS12_pack_p7data(key_bags.get()));
    if (!key_safe)
        throw_openssl_error("the private key could not be packed");
    push(safes.get(), std::move(key_safe));

    Pkcs12Ptr p12(PKCS12_add_safes_ex(safes.get(), 0, nullptr, nullptr));
    if (!p12)
        throw_openssl_error("the bundle could not be assembled");
    if (PKCS12_set_mac(p12.get(), effective.data(), password_length, nullptr, protection.mac_salt_length,
                       protection.iterations, EVP_get_digestbynid(protection.mac_digest)) != 1) {
        throw_openssl_error("the integrity MAC could not be computed");
    }
    advance();

    unsigned char* raw_der = nullptr;
    const int length = i2d_PKCS12(p12.get(), &raw_der);
    const OpenSslBytesPtr der(raw_der);
    if (length <= 0)
        throw_openssl_error("the bundle could not be encoded");
    return {der.get(), der.get() + length};
}

}  // namespace pfx
