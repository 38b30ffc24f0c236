// The keys of a bundle (pfx_walk.h): a key bag's key, decrypted where shrouded, weighed by its size and group,
// and decoded once that cost is admitted.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include "crypto/crypto_providers.h"
#include "crypto/pbes2_sha3.h"
#include "pkcs12/pfx_walk_rooms.h"
#include "work/side_by_side.h"
#include "x509/key_size.h"
#include "x509/named_curve.h"

namespace pfx::walk {

TakenKey take_key(const Bag& bag, const char* pass, const WorkLimits& limits)
{
    TakenKey taken;
    try {
        const unsigned char* cursor = bag.encoding.data();
        taken.bag.reset(d2i_PKCS12_SAFEBAG(nullptr, &cursor, static_cast<long>(bag.encoding.size())));
        if (!taken.bag) {
            taken.errors = CapturedErrors::take();
            return taken;
        }
        if (bag.kind == BagKind::key) {
            taken.info = PKCS12_SAFEBAG_get0_p8inf(taken.bag.get());
        } else {
            const X509_SIG* encrypted = PKCS12_SAFEBAG_get0_pkcs8(taken.bag.get());
            const X509_ALGOR* scheme = nullptr;
            if (encrypted != nullptr)
                X509_SIG_get0(encrypted, &scheme, nullptr);
            if (scheme != nullptr && is_sha3_pbes2(scheme))
                taken.decrypted = sha3_pbes2_decrypt_key(encrypted, pass);
            else
                taken.decrypted.reset(PKCS12_decrypt_skey(taken.bag.get(), pass, -1));
            taken.info = taken.decrypted.get();
        }
        if (taken.info == nullptr) {
            taken.errors = CapturedErrors::take();
            return taken;
        }
        // The key's own size and group: refused here when the limits do not allow it, weighed for the whole.
        WorkAdmission weighing(limits, nullptr);
        weigh_private_key(taken.info, weighing, "the private key");
        taken.cost = weighing.weighed();
        taken.errors = CapturedErrors::take();
    } catch (const WorkRefused&) {
        taken.refused = std::current_exception();
        taken.info = nullptr;
    }
    return taken;
}

// The key weighed by take_key, decoded; null with OpenSSL's errors on the queue when it does not decode.
EvpPkeyPtr decode_key(const TakenKey& taken)
{
    taken.errors.raise_again();
    if (taken.info == nullptr)
        return nullptr;
    EvpPkeyPtr key(EVP_PKCS82PKEY_ex(taken.info, key_context(), nullptr));
    name_explicit_curve(key.get());
    return key;
}

}  // namespace pfx::walk

namespace pfx {

EvpPkeyPtr PfxWalk::open_key(const Bag& bag)
{
    State& state = *state_;
    WorkAdmission& admission = *state.admission;
    walk::TakenKey taken;
    if (const auto found = state.keys.find(&bag); found != state.keys.end()) {
        taken = std::move(found->second);
        state.keys.erase(found);
    } else {
        if (bag.kind != BagKind::key && bag.kind != BagKind::shrouded_key)
            return nullptr;
        // A key not taken during unlock (inside an encrypted part, or not wanted then): weighed and taken now.
        double cost = other_key_microseconds;
        if (bag.kind == BagKind::shrouded_key)
            cost += admission.derivation(bag.encryption() != nullptr ? *bag.encryption() : EncryptionInfo{},
                                         "the private key's encryption");
        admission.add(other_key_microseconds);
        admission.admit();
        taken = walk::take_key(bag, state.pass, state.limits);
        state.tally->advance(cost);
    }
    if (taken.refused)
        std::rethrow_exception(taken.refused);
    // Decoding the key costs what its size and group make it cost, beyond what was admitted for it ahead.
    const double beyond = std::max(0.0, taken.cost - other_key_microseconds);
    if (taken.info != nullptr && beyond > 0) {
        admission.add(beyond);
        admission.admit();
    }
    EvpPkeyPtr key = walk::decode_key(taken);
    state.tally->advance(beyond);
    return key;
}

}  // namespace pfx
