#include "pkcs12/pfx_walk.h"

#include <climits>

#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include "crypto/crypto_providers.h"
#include "crypto/old_password_encoding.h"
#include "pkcs12/pfx_walk_rooms.h"
#include "work/side_by_side.h"
#include "work/work_cost.h"

namespace pfx {

using namespace walk;

[[noreturn]] void throw_pkcs12_error(std::string_view what_failed)
{
    throw Pkcs12Error(drain_openssl_errors(what_failed));
}

PfxWalk::PfxWalk(std::span<const unsigned char> der, const WorkLimits& limits)
    : PfxWalk(std::vector<unsigned char>(der.begin(), der.end()), limits)
{}

PfxWalk::PfxWalk(std::vector<unsigned char>&& der, const WorkLimits& limits) : state_(std::make_unique<State>(limits))
{
    load_crypto_providers();
    const CleanErrorQueue clean_queue;
    State& state = *state_;
    if (der.empty())
        throw_pkcs12_error("the file is empty");
    if (der.size() > static_cast<std::size_t>(LONG_MAX))
        throw_pkcs12_error("the file is too large to be a PKCS#12 bundle");
    state.file = std::make_shared<const SecretBytes>(SecretBytes::adopt(std::move(der)));
    const Bytes file = state.file->bytes();
    state.ber_parts_counted = refuse_many_ber_parts(file, state.limits);
    const unsigned char* cursor = file.data();
    state.p12.reset(d2i_PKCS12(nullptr, &cursor, static_cast<long>(file.size())));
    if (!state.p12)
        throw_pkcs12_error("the data is not a DER-encoded PKCS#12 structure");

    if (std::optional<ReadMac> read = read_mac(state.p12.get())) {
        mac_ = std::move(read->info);
        state.mac = std::move(read->classic);
        state.pbmac1 = std::move(read->pbmac1);
        state.mac_refusal = std::move(read->refusal);
    }

    // Failures from here on are kept to be raised where a reader reaches them, after the MAC check, in file order.
    state.authenticated_safe = authenticated_safe(file);
    state.authenticated_bytes = state.authenticated_safe ? state.authenticated_safe->size() : file.size();
    if (!state.authenticated_safe || !read_parts(*state.authenticated_safe)) {
        read_parts_from_objects();
    } else if (!mac_ || state.mac || state.pbmac1) {
        // Nothing left for the decoded bundle to do: it would only hold the file a second time.
        state.p12.reset();
    }
    ERR_clear_error();
}

PfxWalk::PfxWalk(PfxWalk&&) noexcept = default;
PfxWalk& PfxWalk::operator=(PfxWalk&&) noexcept = default;
PfxWalk::~PfxWalk() = default;

const CarriedCertificate& PfxWalk::certificate(std::size_t part, const Bag& bag) const
{
    return state_->part_certificates.at(part).at(bag.certificate);
}

void PfxWalk::unlock(const std::optional<SecretBytes>& password, KeysWanted keys, WorkProgress* progress)
{
    old_password_encoding_ = false;
    const bool may_retry = password && has_non_ascii(*password);
    try {
        unlock_as_given(password, keys, progress);
        if (!may_retry || mac_ || !first_decryption_failed())
            return;
    } catch (const Pkcs12Error& failure) {
        if (!may_retry || !failure.wrong_password())
            throw;
    }
    // Unlocked again where it stands: a MAC that refused the password left the contents as read, and without a
    // MAC nothing after the first failure was worked on.
    unlock_as_given(pfx::old_password_encoding(*password), keys, progress);
    old_password_encoding_ = mac_.has_value() || !first_decryption_failed();
}

bool PfxWalk::first_decryption_failed() const
{
    // The first of the contents that the password decrypts, in file order: an encrypted part or a shrouded key.
    for (const Part& part : parts_) {
        if (part.kind == PartKind::encrypted)
            return !part.opened;
        for (const Bag& bag : part.bags) {
            if (bag.kind != BagKind::shrouded_key)
                continue;
            const auto found = state_->keys.find(&bag);
            return found != state_->keys.end() && found->second.info == nullptr && !found->second.refused;
        }
    }
    return false;
}

// What unlock admitted ahead: the MAC's cost, each encrypted part's derivation, and the keys it takes.
struct PfxWalk::Admitted {
    double mac_cost = 0;
    std::vector<double> part_costs;
    std::vector<const Bag*> keys_ahead;
};

// What the steps of one unlock write into, each step its own slot, taken in file order once they have run.
struct PfxWalk::Unlocking {
    explicit Unlocking(std::size_t parts) : failures(parts), opened(parts), opened_certificates(parts) {}

    bool mac_verified = false;
    CapturedErrors mac_errors;
    std::mutex failures_mutex;
    std::vector<std::map<std::size_t, CapturedErrors>> failures;  // certificates that did not decode, by part
    std::vector<Part> opened;                                     // the encrypted parts, as decrypted
    std::vector<std::vector<CarriedCertificate>> opened_certificates;
    std::size_t certificate_steps = 0;  // of the steps listed for the batch at hand
};

void PfxWalk::unlock_as_given(const std::optional<SecretBytes>& password, KeysWanted keys, WorkProgress* progress)
{
    const CleanErrorQueue clean_queue;
    State& state = *state_;
    state.password.reset();
    if (password)
        state.password.emplace(password->view());
    const char* given = state.password ? state.password->data() : nullptr;
    const bool empty_pass = given == nullptr || *given == '\0';
    state.admission = std::make_unique<WorkAdmission>(state.limits, progress);
    state.tally = std::make_unique<ProgressTally>(progress, *state.admission);

    const Admitted admitted = admit_unlock(keys, empty_pass);
    const bool mac_pending = mac_.has_value() && !empty_pass;
    state.pass = empty_pass ? settle_empty_password(admitted.mac_cost) : given;

    // Every step left is independent of the others: the MAC, each encrypted part, the keys and the certificates
    // of the parts that are not encrypted. They run side by side and results are taken in file order: a MAC that
    // does not verify, or any failure, stops everything after it.
    Unlocking unlocking(parts_.size());
    std::vector<Step> steps;
    list_first_steps(admitted, mac_pending, unlocking, steps);
    run_in_order(steps, unlocking.certificate_steps);
    if (mac_pending && !unlocking.mac_verified) {
        unlocking.mac_errors.raise_again();
        mac_failed();
    }
    take_opened_parts(unlocking);

    // The certificates of the encrypted parts, checked side by side, up to the first failure in file order.
    steps.clear();
    unlocking.certificate_steps = 0;
    for (std::size_t index = 0; index < parts_.size(); ++index) {
        const Part& part = parts_[index];
        if (part.kind == PartKind::encrypted && part.opened)
            add_certificate_steps(index, 0, state.part_certificates[index].size(), unlocking, steps);
        if ((part.kind == PartKind::data || part.kind == PartKind::encrypted) && !part.opened)
            break;
    }
    run_in_order(steps, unlocking.certificate_steps);
    for (std::size_t index = 0; index < parts_.size(); ++index) {
        for (auto& [local, errors] : unlocking.failures[index])
            state.certificate_failures.emplace(std::pair{index, local}, std::move(errors));
    }
    state.tally->finish();
    // The encoded bundle and the file are let go where nothing points into them any longer: what the contents
    // hold stays in the parts, each keeping what it points into.
    state.p12.reset();
    state.file.reset();
    ERR_clear_error();
}

PfxWalk::Admitted PfxWalk::admit_unlock(KeysWanted keys, bool empty_pass)
{
    State& state = *state_;
    WorkAdmission& admission = *state.admission;
    Admitted admitted;
    // Every cost visible now, before any of it is spent. The contents of encrypted parts are weighed by their size
    // until they are open; a key inside them is weighed when it is taken.
    if (mac_) {
        refuse_unverifiable_mac();
        admitted.mac_cost = weigh_mac(admission);
        // An empty or absent password is tried twice, as a null and as an empty one (PBMAC1 takes both as the
        // empty string: once).
        if (empty_pass && !state.pbmac1)
            weigh_mac(admission);
        admission.add(bytes_microseconds(state.authenticated_bytes));
    }
    admitted.part_costs.assign(parts_.size(), 0);
    std::size_t certificates = 0;
    std::uint64_t certificate_bytes = 0;
    for (std::size_t index = 0; index < parts_.size(); ++index) {
        const Part& part = parts_[index];
        if (part.kind == PartKind::encrypted) {
            const auto found = state.encrypted.find(index);
            if (part.encryption)
                admitted.part_costs[index] = admission.derivation(*part.encryption, "the certificates' encryption");
            if (found != state.encrypted.end()) {
                // What the part may hold: at worst small certificates, each checked.
                const std::uint64_t size = found->second.ciphertext.size();
                admission.add(bytes_microseconds(size) + static_cast<double>(size) * 0.15);
            }
        }
        for (const Bag& bag : part.bags) {
            if (bag.kind == BagKind::certificate && bag.x509) {
                ++certificates;
                certificate_bytes += bag.encoding.size();
                admission.add(certificate_check_microseconds(bag.encoding.size()), 0, 1);
            }
            if (bag.kind != BagKind::key && bag.kind != BagKind::shrouded_key)
                continue;
            if (keys == KeysWanted::first && !admitted.keys_ahead.empty())
                continue;
            if (bag.kind == BagKind::shrouded_key)
                admission.derivation(bag.encryption() != nullptr ? *bag.encryption() : EncryptionInfo{},
                                     "the private key's encryption");
            admission.add(other_key_microseconds);
            admitted.keys_ahead.push_back(&bag);
        }
    }
    // Certificates are held as their bytes, the bundle once, and each decoded for a moment.
    admission.add(0, certificate_bytes + certificates * sizeof(CarriedCertificate));
    const std::size_t encrypted_parts = state.encrypted.size();
    const std::size_t certificate_steps = (certificates + certificates_per_step - 1) / certificates_per_step;
    admission.admit(static_cast<int>(1 + encrypted_parts + admitted.keys_ahead.size() +
                                     std::min<std::size_t>(certificate_steps, certificate_check_threads)));
    return admitted;
}

const char* PfxWalk::settle_empty_password(double mac_cost)
{
    // The MAC decides which password the contents are encrypted with when it is empty or absent: a null or an
    // empty one. It is tried first, alone.
    if (!mac_)
        return nullptr;
    ProgressTally& tally = *state_->tally;
    const char* pass = nullptr;
    bool verified = verify_mac(nullptr, 0);
    tally.advance(mac_cost);
    if (!verified && !state_->pbmac1) {
        verified = verify_mac("", 0);
        pass = "";
        tally.advance(mac_cost);
    }
    if (!verified)
        mac_failed();
    return pass;
}

void PfxWalk::list_first_steps(const Admitted& admitted, bool mac_pending, Unlocking& unlocking,
                               std::vector<Step>& steps)
{
    State& state = *state_;
    const char* pass = state.pass;
    // Steps are listed in file order, which is the order in which their failures count.
    if (mac_pending) {
        steps.push_back({admitted.mac_cost, [this, pass, &unlocking] {
                             unlocking.mac_verified = verify_mac(pass, -1);
                             unlocking.mac_errors = CapturedErrors::take();
                             return unlocking.mac_verified;
                         }});
    }
    for (std::size_t index = 0; index < parts_.size(); ++index) {
        const Part& part = parts_[index];
        if (part.kind == PartKind::encrypted) {
            const auto found = state.encrypted.find(index);
            if (found == state.encrypted.end())
                continue;
            const EncryptedPart& encrypted = found->second;
            steps.push_back({admitted.part_costs[index] + bytes_microseconds(encrypted.ciphertext.size()),
                             [&encrypted, &unlocking, &state, index, pass] {
                                 return open_encrypted_part(
                                     encrypted, pass, state.limits.nesting, unlocking.opened[index],
                                     unlocking.opened_certificates[index], *state.tally, state.limits.attributes);
                             }});
            continue;
        }
        // A part that is not encrypted: its keys wanted and its certificates, each run of certificates between
        // two keys checked before the key after it.
        std::size_t run_start = 0;
        std::size_t local = 0;
        for (const Bag& bag : part.bags) {
            if (bag.kind == BagKind::certificate && bag.x509) {
                ++local;
            } else if (std::find(admitted.keys_ahead.begin(), admitted.keys_ahead.end(), &bag) !=
                       admitted.keys_ahead.end()) {
                add_certificate_steps(index, run_start, local, unlocking, steps);
                run_start = local;
                TakenKey* slot = &state.keys[&bag];
                const double cost = (bag.encryption() != nullptr ? derivation_microseconds(*bag.encryption()) : 0) +
                                    other_key_microseconds;
                steps.push_back({cost, [slot, &bag, pass, &state] {
                                     *slot = take_key(bag, pass, state.limits);
                                     return slot->info != nullptr;
                                 }});
            }
        }
        add_certificate_steps(index, run_start, local, unlocking, steps);
        // A part whose contents do not decode stops the reader there: nothing after it is worked on.
        if (part.kind == PartKind::data && !part.opened)
            break;
    }
}

void PfxWalk::add_certificate_steps(std::size_t part, std::size_t first, std::size_t end, Unlocking& unlocking,
                                    std::vector<Step>& steps)
{
    State& state = *state_;
    std::vector<CarriedCertificate>& own = state.part_certificates[part];
    std::map<std::size_t, CapturedErrors>& failures = unlocking.failures[part];
    for (std::size_t start = first; start < end; start += certificates_per_step) {
        const std::size_t stop = std::min(end, start + certificates_per_step);
        double cost = 0;
        for (std::size_t at = start; at < stop; ++at)
            cost += certificate_check_microseconds(own[at].der().size());
        steps.push_back({cost, [&own, start, stop, &unlocking, &failures, &state] {
                             return check_certificates(own, start, stop, unlocking.failures_mutex, failures,
                                                       *state.tally, state.limits);
                         }});
        ++unlocking.certificate_steps;
    }
}

void PfxWalk::take_opened_parts(Unlocking& unlocking)
{
    State& state = *state_;
    // The encrypted parts as opened; a reader stops at the first part that does not open, later ones never reached.
    bool failed = false;
    for (std::size_t index = 0; index < parts_.size(); ++index) {
        Part& part = parts_[index];
        if (part.kind == PartKind::encrypted && !failed) {
            Part& opened = unlocking.opened[index];
            part.opened = opened.opened;
            part.bags = std::move(opened.bags);
            part.empty_nested = opened.empty_nested;
            part.failure = std::move(opened.failure);
            part.storage = std::move(opened.storage);
            state.part_certificates[index] = std::move(unlocking.opened_certificates[index]);
        }
        failed = failed || (part.kind == PartKind::encrypted && !part.opened) ||
                 (part.kind == PartKind::data && !part.opened);
    }
}

void PfxWalk::run_in_order(std::vector<Step>& steps, std::size_t certificate_steps)
{
    if (steps.empty())
        return;
    if (steps.size() > 1) {
        if (state_->pbmac1)
            fetch_ahead(state_->pbmac1->prf_digest.c_str(), "PBKDF2", nullptr);
        else if (mac_)
            fetch_ahead(mac_->digest.c_str(), "PKCS12KDF", nullptr);
        for (const Part& part : parts_) {
            if (part.encryption)
                fetch_ahead_for(*part.encryption);
            for (const Bag& bag : part.bags) {
                if (bag.encryption() != nullptr)
                    fetch_ahead_for(*bag.encryption());
            }
        }
    }
    // Each step keeps its own outcome (a part opened or not, a key taken, a certificate's failure), which the walk
    // reads in file order and no further than the first failure: the index of that failure adds nothing to it.
    // Every step but the certificate checks may have a thread of its own; those share a few (see
    // certificate_check_threads). Where that bounds nothing, the runner decides (one thread for light work:
    // more certificate steps than the bound already weigh more than that).
    const std::size_t threads = certificate_steps <= certificate_check_threads
                                    ? 0
                                    : steps.size() - certificate_steps + certificate_check_threads;
    static_cast<void>(run_side_by_side(steps, *state_->tally, static_cast<unsigned>(threads)));
}

void PfxWalk::weigh(double microseconds)
{
    if (microseconds <= 0 || !state_->admission)
        return;
    state_->admission->add(microseconds);
    state_->admission->admit();
}

void PfxWalk::advance(double microseconds)
{
    if (state_->tally)
        state_->tally->advance(microseconds);
}

void PfxWalk::check_stop()
{
    if (state_->tally)
        state_->tally->check();
}

void PfxWalk::release(std::size_t part)
{
    Part& released = parts_.at(part);
    released.bags.clear();
    released.bags.shrink_to_fit();
    released.storage.clear();
}

bool PfxWalk::check_certificate(std::size_t part, const Bag& bag) const
{
    const auto found = state_->certificate_failures.find({part, bag.certificate});
    if (found == state_->certificate_failures.end())
        return true;
    found->second.raise_again();
    return false;
}

}  // namespace pfx
