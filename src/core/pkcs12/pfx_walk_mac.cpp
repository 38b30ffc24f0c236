// The bundle's integrity MAC (pfx_walk.h): the classic PKCS#12 MAC, checked here over the AuthenticatedSafe's
// octets as PKCS12_verify_mac checks it, PBMAC1 (pkcs12/pbmac1.h), or what OpenSSL is left to check.
#include <cstring>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>

#include "crypto/old_password_encoding.h"
#include "pkcs12/pfx_walk_rooms.h"
#include "text/text.h"
#include "x509/certificate.h"

namespace pfx::walk {

namespace {

std::int64_t mac_iterations(const PKCS12* p12)
{
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12);
    // An absent count means one iteration (RFC 7292).
    return iterations == nullptr ? 1 : integer_value(iterations);
}

}  // namespace

std::optional<ReadMac> read_mac(const PKCS12* p12)
{
    if (PKCS12_mac_present(p12) != 1)
        return std::nullopt;
    ReadMac read;
    const ASN1_OCTET_STRING* value = nullptr;
    const X509_ALGOR* digest = nullptr;
    const ASN1_OCTET_STRING* salt = nullptr;
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(&value, &digest, &salt, &iterations, p12);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, digest);
    read.info = MacInfo{object_name(oid), mac_iterations(p12), salt != nullptr ? ASN1_STRING_length(salt) : 0, {}, 0};
    if (OBJ_obj2nid(oid) == NID_pbmac1) {
        // The MacData's own salt and count are not used: PBKDF2's parameters take their place.
        const Bytes carried =
            value != nullptr ? Bytes(ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value)))
                             : Bytes{};
        read.pbmac1 = std::make_unique<Pbmac1>(read_pbmac1(digest, carried));
        const Pbmac1& pbmac1 = *read.pbmac1;
        read.info = MacInfo{pbmac1.hmac_digest.empty() ? pbmac1.hmac : pbmac1.hmac_digest, pbmac1.iterations,
                            static_cast<int>(pbmac1.salt.size()), pbmac1.prf, pbmac1.key_length};
        read.refusal = pbmac1.refusal;
    }
    // What PKCS12_verify_mac computes, kept so that the bundle need not stay decoded: the digest as it
    // fetches it (GOST's digests, whose MAC key comes another way, are left to it), the salt, the count.
    auto mac = std::make_unique<ClassicMac>();
    char name[80];
    const ErrorMark mark;
    if (OBJ_obj2txt(name, sizeof name, oid, 0) > 0)
        mac->fetched.reset(EVP_MD_fetch(nullptr, name, nullptr));
    mac->digest = mac->fetched ? mac->fetched.get() : EVP_get_digestbynid(OBJ_obj2nid(oid));
    const int nid = mac->digest != nullptr ? EVP_MD_get_type(mac->digest) : NID_undef;
    const bool usual = mac->digest != nullptr && EVP_MD_get_size(mac->digest) > 0 && value != nullptr &&
                       salt != nullptr && nid != NID_id_GostR3411_94 && nid != NID_id_GostR3411_2012_256 &&
                       nid != NID_id_GostR3411_2012_512;
    if (mac->digest == nullptr && !read.pbmac1)
        read.refusal = "the integrity MAC is made with " + read.info.digest + ", which this program cannot compute";
    if (usual) {
        mac->salt.assign(ASN1_STRING_get0_data(salt), ASN1_STRING_get0_data(salt) + ASN1_STRING_length(salt));
        mac->value.assign(ASN1_STRING_get0_data(value), ASN1_STRING_get0_data(value) + ASN1_STRING_length(value));
        mac->iterations = iterations == nullptr ? 1 : static_cast<int>(ASN1_INTEGER_get(iterations));
        read.classic = std::move(mac);
    }
    return read;
}

bool classic_mac_verifies(const ClassicMac& mac, const char* pass, int length, Bytes covered)
{
    // PKCS12_verify_mac's computation: the MAC key from the password (UTF-8, as OpenSSL 3 takes it) with the
    // PKCS#12 KDF, then the HMAC of the AuthenticatedSafe's bytes.
    const int size = EVP_MD_get_size(mac.digest);
    SecretBytes key = SecretBytes::of_size(EVP_MAX_MD_SIZE);
    unsigned char computed[EVP_MAX_MD_SIZE];
    unsigned int computed_length = 0;
    const bool derived = PKCS12_key_gen_utf8_ex(pass, length, const_cast<unsigned char*>(mac.salt.data()),
                                                static_cast<int>(mac.salt.size()), PKCS12_MAC_ID, mac.iterations, size,
                                                key.writable_bytes().data(), mac.digest, nullptr, nullptr) == 1;
    const bool hashed = derived && HMAC(mac.digest, key.bytes().data(), size, covered.data(), covered.size(), computed,
                                        &computed_length) != nullptr;
    if (!hashed) {
        ERR_raise(ERR_LIB_PKCS12, PKCS12_R_MAC_GENERATION_ERROR);
        return false;
    }
    return computed_length == mac.value.size() && CRYPTO_memcmp(computed, mac.value.data(), computed_length) == 0;
}

}  // namespace pfx::walk

namespace pfx {

using namespace walk;

bool PfxWalk::verify_mac(const char* pass, int length)
{
    State& state = *state_;
    if (state.pbmac1) {
        // The same bytes as the classic MAC: the AuthenticatedSafe's octets.
        if (!state.authenticated_safe && !state.reencoded) {
            if (!state.p12) {
                const unsigned char* cursor = state.file->bytes().data();
                state.p12.reset(d2i_PKCS12(nullptr, &cursor, static_cast<long>(state.file->bytes().size())));
            }
            unsigned char* raw = nullptr;
            const int encoded = state.p12 ? i2d_PKCS12(state.p12.get(), &raw) : 0;
            const OpenSslBytesPtr owned(raw);
            if (encoded > 0)
                state.reencoded = shared_copy({raw, static_cast<std::size_t>(encoded)});
        }
        const std::optional<Bytes> covered = state.authenticated_safe ? state.authenticated_safe
                                             : state.reencoded        ? authenticated_safe(state.reencoded->bytes())
                                                                      : std::nullopt;
        if (!covered) {
            ERR_raise(ERR_LIB_PKCS12, PKCS12_R_MAC_GENERATION_ERROR);
            return false;
        }
        const std::size_t pass_length = pass == nullptr ? 0
                                        : length < 0    ? std::strlen(pass)
                                                        : static_cast<std::size_t>(length);
        return pbmac1_verifies(*state.pbmac1, pass, pass_length, *covered);
    }
    if (!state.mac || !state.authenticated_safe) {
        // Left to OpenSSL, on the bundle decoded again where it was let go.
        if (!state.p12) {
            const unsigned char* cursor = state.file->bytes().data();
            state.p12.reset(d2i_PKCS12(nullptr, &cursor, static_cast<long>(state.file->bytes().size())));
        }
        return state.p12 && PKCS12_verify_mac(state.p12.get(), pass, length) == 1;
    }
    return classic_mac_verifies(*state.mac, pass, length, *state.authenticated_safe);
}

bool PfxWalk::mac_accepts(const std::optional<SecretBytes>& password, WorkProgress* progress)
{
    if (!mac_)
        return false;
    const CleanErrorQueue clean_queue;
    refuse_unverifiable_mac();
    // PBMAC1 takes a null password as the empty string: one try settles it.
    const bool empty_pass = !password || password->empty();
    const bool two_tries = empty_pass && !state_->pbmac1;
    WorkAdmission admission(state_->limits, progress);
    for (int tries = two_tries ? 2 : 1; tries > 0; --tries) {
        weigh_mac(admission);
        admission.add(bytes_microseconds(state_->authenticated_bytes));
    }
    admission.admit();
    if (empty_pass)
        return verify_mac(nullptr, 0) || (two_tries && verify_mac("", 0));
    if (verify_mac(password->data(), -1))
        return true;
    if (!has_non_ascii(*password))
        return false;
    // OpenSSL's old encoding of the password, a try of its own.
    weigh_mac(admission);
    admission.add(bytes_microseconds(state_->authenticated_bytes));
    admission.admit();
    return verify_mac(pfx::old_password_encoding(*password).data(), -1);
}

double PfxWalk::weigh_mac(WorkAdmission& admission) const
{
    if (state_->pbmac1)
        return admission.derivation(pbmac1_derivation(*state_->pbmac1), "the integrity MAC");
    return admission.mac(mac_->digest, mac_->iterations, "the integrity MAC");
}

void PfxWalk::refuse_unverifiable_mac() const
{
    // Not a wrong password: no password could be checked.
    if (!state_->mac_refusal.empty())
        throw Pkcs12Error(state_->mac_refusal);
}

void PfxWalk::mac_failed()
{
    ERR_raise(ERR_LIB_PKCS12, PKCS12_R_MAC_VERIFY_FAILURE);
    throw Pkcs12Error(drain_openssl_errors("the integrity MAC does not match"), true);
}

}  // namespace pfx
