#include "pkcs12/pfx_walk.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include "crypto/crypto_providers.h"
#include "text/text.h"
#include "x509/key_size.h"

namespace pfx {

namespace {

[[noreturn]] void reject(std::string_view what_failed)
{
    throw Pkcs12Error(drain_openssl_errors(what_failed));
}

// Java's trusted-certificate attribute, which keytool puts on the certificate of a trusted-certificate entry.
constexpr const char* java_trusted_oid = "2.16.840.1.113894.746875.1.1";

bool has_java_trust(const PKCS12_SAFEBAG* bag)
{
    const STACK_OF(X509_ATTRIBUTE)* attributes = PKCS12_SAFEBAG_get0_attrs(bag);
    for (int index = 0; index < sk_X509_ATTRIBUTE_num(attributes); ++index) {
        const ASN1_OBJECT* oid = X509_ATTRIBUTE_get0_object(sk_X509_ATTRIBUTE_value(attributes, index));
        char text[64];
        if (OBJ_obj2txt(text, sizeof text, oid, 1) > 0 && std::string_view(text) == java_trusted_oid)
            return true;
    }
    return false;
}

BagKind kind_of(const PKCS12_SAFEBAG* bag)
{
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
    case NID_keyBag: return BagKind::key;
    case NID_pkcs8ShroudedKeyBag: return BagKind::shrouded_key;
    case NID_certBag: return BagKind::certificate;
    case NID_crlBag: return BagKind::crl;
    case NID_secretBag: return BagKind::secret;
    case NID_safeContentsBag: return BagKind::nested;
    default: return BagKind::other;
    }
}

Bag describe_bag(PKCS12_SAFEBAG* safebag, int depth)
{
    Bag bag;
    bag.safebag = safebag;
    bag.depth = depth;
    bag.kind = kind_of(safebag);
    bag.type = object_name(PKCS12_SAFEBAG_get0_type(safebag));
    const ASN1_TYPE* name = PKCS12_SAFEBAG_get0_attr(safebag, NID_friendlyName);
    if (name != nullptr && name->type == V_ASN1_BMPSTRING) {
        const ASN1_STRING* text = name->value.bmpstring;
        bag.friendly_name =
            utf16be_to_utf8({ASN1_STRING_get0_data(text), static_cast<std::size_t>(ASN1_STRING_length(text))});
    }
    const ASN1_TYPE* key_id = PKCS12_SAFEBAG_get0_attr(safebag, NID_localKeyID);
    if (key_id != nullptr && key_id->type == V_ASN1_OCTET_STRING) {
        const ASN1_STRING* id = key_id->value.octet_string;
        bag.local_key_id.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(id)),
                                static_cast<std::size_t>(ASN1_STRING_length(id)));
    }
    bag.attributes_well_formed = (name == nullptr || name->type == V_ASN1_BMPSTRING) &&
                                 (key_id == nullptr || key_id->type == V_ASN1_OCTET_STRING);
    if (bag.kind == BagKind::certificate || bag.kind == BagKind::secret) {
        // What the bag holds: the certificate's type, or the secret's.
        bag.x509 = PKCS12_SAFEBAG_get_bag_nid(safebag) == NID_x509Certificate;
        bag.type = object_name(PKCS12_SAFEBAG_get0_bag_type(safebag));
    }
    if (bag.kind == BagKind::certificate) {
        bag.java_trusted = has_java_trust(safebag);
    }
    if (bag.kind == BagKind::shrouded_key) {
        const X509_ALGOR* scheme = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(safebag), &scheme, nullptr);
        if (scheme != nullptr)
            bag.encryption = describe_encryption(scheme);
    }
    return bag;
}

// Lists `bags` in file order into `out`, nested safe contents in place after the bag that holds them. Deeper
// nesting than the limit ends the list with a marker where the walk stops.
bool flatten(const STACK_OF(PKCS12_SAFEBAG) * bags, int depth, int max_depth, std::vector<Bag>& out)
{
    out.reserve(out.size() + static_cast<std::size_t>(std::max(0, sk_PKCS12_SAFEBAG_num(bags))));
    for (int index = 0; index < sk_PKCS12_SAFEBAG_num(bags); ++index) {
        PKCS12_SAFEBAG* safebag = sk_PKCS12_SAFEBAG_value(bags, index);
        out.push_back(describe_bag(safebag, depth));
        if (out.back().kind != BagKind::nested)
            continue;
        if (depth >= max_depth) {
            Bag marker;
            marker.kind = BagKind::nested_too_deeply;
            marker.depth = depth + 1;
            out.push_back(std::move(marker));
            return false;
        }
        if (!flatten(PKCS12_SAFEBAG_get0_safes(safebag), depth + 1, max_depth, out))
            return false;
    }
    return true;
}

// Refuses a key whose decoding would cost more than the limits allow, before it is decoded.
void admit_key_size(const PKCS8_PRIV_KEY_INFO* key, const WorkLimits& limits)
{
    const KeySize size = private_key_size(key, limits);
    if (size.too_large()) {
        throw WorkLimitError("the private key is " + std::string(size.kind) + " key of " + std::to_string(size.bits) +
                             " bits, more than this program opens (" + std::to_string(size.limit) +
                             " bits): decoding it would take minutes");
    }
}

// Key derivations admitted against the limits: each on its own, and all of them together.
class WorkBudget {
public:
    explicit WorkBudget(const WorkLimits& limits) : limits_(limits) {}

    // The cost of one derivation with `scheme`, in units of about one PBKDF2 iteration; throws WorkLimitError when
    // the derivation on its own is beyond the limits.
    std::int64_t cost_of(const EncryptionInfo& scheme, std::string_view what) const
    {
        if (scheme.kdf == "scrypt") {
            const std::uint64_t n = scheme.scrypt_n, r = scheme.scrypt_r, p = scheme.scrypt_p;
            const bool work_fits = n > 0 && r > 0 && p > 0 && n <= limits_.scrypt_work / r &&
                                   n * r <= limits_.scrypt_work / p && n * r * p <= limits_.scrypt_work;
            const bool memory_fits = work_fits && 128 * n * r <= limits_.scrypt_memory;
            if (!work_fits || !memory_fits) {
                throw WorkLimitError(std::string(what) + " asks for scrypt with N=" + std::to_string(n) +
                                     ", r=" + std::to_string(r) + ", p=" + std::to_string(p) +
                                     ", more than this program allows (N*r*p at most " +
                                     std::to_string(limits_.scrypt_work) + ", 128*N*r at most " +
                                     std::to_string(limits_.scrypt_memory >> 20) + " MiB)");
            }
            return static_cast<std::int64_t>(n * r * p) * limits_.iterations_per_scrypt_unit;
        }
        return iterations_cost(scheme.iterations, what);
    }

    std::int64_t iterations_cost(std::int64_t iterations, std::string_view what) const
    {
        if (iterations < 0 || iterations > limits_.iterations_per_derivation) {
            const std::string count = iterations < 0 ? "an invalid or enormous number of" : with_thousands(iterations);
            throw WorkLimitError(std::string(what) + " asks for " + count +
                                 " iterations of key derivation, more than this program allows (" +
                                 with_thousands(limits_.iterations_per_derivation) + " per derivation)");
        }
        return std::max<std::int64_t>(iterations, 1);
    }

    // Adds derivations of `costs` to what is admitted; throws WorkLimitError when all of them together go beyond
    // the limits. Nothing is admitted then.
    void admit(const std::vector<std::int64_t>& costs, std::string_view what)
    {
        std::int64_t total = admitted_;
        for (const std::int64_t cost : costs)
            total += cost;
        const std::int64_t derivations = derivations_ + static_cast<std::int64_t>(costs.size());
        const std::int64_t allowed = std::max(limits_.iterations_in_total, limits_.iterations_per_part * derivations);
        if (total > allowed) {
            throw WorkLimitError(std::string(what) + " asks for " + with_thousands(total) + " iterations of key " +
                                 "derivation in " + with_thousands(derivations) + " derivations, more than this " +
                                 "program allows (" + with_thousands(limits_.iterations_in_total) + " in all, or " +
                                 with_thousands(limits_.iterations_per_part) + " per derivation where that is more)");
        }
        admitted_ = total;
        derivations_ = derivations;
    }

    std::int64_t admitted() const { return admitted_; }

private:
    static std::string with_thousands(std::int64_t value) { return group_thousands(value); }

    WorkLimits limits_;
    std::int64_t admitted_ = 0;
    std::int64_t derivations_ = 0;
};

std::int64_t mac_iterations(const PKCS12* p12)
{
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12);
    // An absent count means one iteration (RFC 7292).
    return iterations == nullptr ? 1 : integer_value(iterations);
}

// What a derivation under `scheme` fetches, fetched ahead (see fetch_ahead).
void fetch_ahead_for(const EncryptionInfo& scheme)
{
    // PBES2 names its PRF "hmacWithSHA256" and the like; the PKCS#12 schemes name the digest itself.
    constexpr std::string_view hmac_with = "hmacWith";
    std::string digest = scheme.prf;
    if (digest.starts_with(hmac_with))
        digest.erase(0, hmac_with.size());
    const char* kdf = scheme.kdf == "PBKDF2" ? "PBKDF2" : scheme.kdf == "scrypt" ? "SCRYPT" : "PKCS12KDF";
    fetch_ahead(digest.c_str(), kdf, scheme.cipher.c_str());
}

}  // namespace

// One key derivation and what depends on it, as a job that may run on any thread. It keeps its own OpenSSL
// errors (the error queue is per thread). Returns false to stop the jobs not yet started.
struct Derivation {
    std::int64_t cost;
    std::function<bool()> run;
};

struct Predecrypted {
    Pkcs8InfoPtr key;
    CapturedErrors errors;
};

struct PfxWalk::State {
    explicit State(const WorkLimits& work_limits) : limits(work_limits), budget(work_limits) {}

    // Runs `jobs` on up to as many threads as the machine has cores (never more than there are jobs), reports
    // each one's cost to `progress` as it ends, from this thread, and returns when all have ended. A job that
    // returns false, or a progress report that asks to stop, lets no further job start; the latter then throws
    // Cancelled.
    void run(std::vector<Derivation>& jobs)
    {
        const std::size_t threads =
            std::min<std::size_t>(jobs.size(), std::max(1U, std::thread::hardware_concurrency()));
        if (threads <= 1) {
            for (Derivation& job : jobs) {
                const bool go_on = job.run();
                advance(job.cost);
                if (!go_on)
                    return;
            }
            return;
        }
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t next = 0;
        std::size_t ended = 0;
        std::int64_t ended_cost = 0;
        bool stop = false;
        std::exception_ptr failure;
        auto worker = [&] {
            std::unique_lock lock(mutex);
            while (!stop && next < jobs.size()) {
                Derivation& job = jobs[next++];
                lock.unlock();
                bool go_on = false;
                try {
                    go_on = job.run();
                } catch (...) {
                    // Out of memory, most likely: handed to the waiting thread, which throws it there.
                    const std::lock_guard guard(mutex);
                    failure = std::current_exception();
                }
                ERR_clear_error();
                lock.lock();
                stop = stop || !go_on;
                ++ended;
                ended_cost += job.cost;
                changed.notify_all();
            }
        };
        std::vector<std::thread> workers;
        workers.reserve(threads);
        bool cancelled = false;
        {
            const JoinAll join{workers};
            for (std::size_t index = 0; index < threads; ++index)
                workers.emplace_back(worker);
            std::unique_lock lock(mutex);
            std::int64_t reported = 0;
            // Every job that started has ended, and no other will start.
            const auto all_ended = [&] { return ended == next && (stop || next == jobs.size()); };
            for (;;) {
                changed.wait(lock, [&] { return (ended_cost != reported && !cancelled) || all_ended(); });
                if (ended_cost != reported && !cancelled) {
                    reported = ended_cost;
                    lock.unlock();
                    const bool go_on = progress == nullptr || progress->advance(done + reported, budget.admitted());
                    lock.lock();
                    if (!go_on) {
                        cancelled = true;
                        stop = true;
                    }
                }
                if (all_ended())
                    break;
            }
            done += reported;
        }
        if (failure)
            std::rethrow_exception(failure);
        if (cancelled)
            throw Cancelled();
    }

    // Joins every thread when it goes, also when the thread that waits for them throws.
    struct JoinAll {
        std::vector<std::thread>& threads;
        ~JoinAll()
        {
            for (std::thread& thread : threads) {
                if (thread.joinable())
                    thread.join();
            }
        }
    };

    WorkLimits limits;
    WorkBudget budget;
    Pkcs12Ptr p12;
    Pkcs7StackPtr safes;  // the parts as OpenSSL decoded them, until unlock has opened them
    bool safes_readable = false;
    CapturedErrors safes_failure;
    const char* pass = nullptr;  // what the contents are encrypted with, as unlock found it
    std::optional<SecretBytes> password;
    std::set<const PKCS12_SAFEBAG*> admitted_keys;
    std::map<const PKCS12_SAFEBAG*, std::int64_t> key_costs;
    std::map<const PKCS12_SAFEBAG*, Predecrypted> predecrypted;
    WorkProgress* progress = nullptr;
    std::int64_t done = 0;

    void advance(std::int64_t cost)
    {
        done += cost;
        if (progress != nullptr && !progress->advance(done, budget.admitted()))
            throw Cancelled();
    }
};

PfxWalk::PfxWalk(std::span<const unsigned char> der, const WorkLimits& limits) : state_(std::make_unique<State>(limits))
{
    load_crypto_providers();
    const CleanErrorQueue clean_queue;
    if (der.empty())
        reject("the file is empty");
    if (der.size() > static_cast<std::size_t>(LONG_MAX))
        reject("the file is too large to be a PKCS#12 bundle");
    const unsigned char* cursor = der.data();
    state_->p12.reset(d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size())));
    if (!state_->p12)
        reject("the data is not a DER-encoded PKCS#12 structure");

    PKCS12* p12 = state_->p12.get();
    if (PKCS12_mac_present(p12) == 1) {
        const X509_ALGOR* digest = nullptr;
        const ASN1_OCTET_STRING* salt = nullptr;
        PKCS12_get0_mac(nullptr, &digest, &salt, nullptr, p12);
        const ASN1_OBJECT* oid = nullptr;
        X509_ALGOR_get0(&oid, nullptr, nullptr, digest);
        mac_ = MacInfo{object_name(oid), mac_iterations(p12), salt != nullptr ? ASN1_STRING_length(salt) : 0};
    }

    // Failures from here on are kept to be raised where a reader reaches them, after the MAC check, in file order.
    state_->safes.reset(PKCS12_unpack_authsafes(p12));
    state_->safes_readable = state_->safes != nullptr;
    if (!state_->safes) {
        state_->safes_failure = CapturedErrors::take();
        return;
    }
    for (int index = 0; index < sk_PKCS7_num(state_->safes.get()); ++index) {
        PKCS7* safe = sk_PKCS7_value(state_->safes.get(), index);
        Part part;
        switch (OBJ_obj2nid(safe->type)) {
        case NID_pkcs7_data:
            part.kind = PartKind::data;
            part.storage.reset(PKCS12_unpack_p7data(safe));
            if (part.storage) {
                part.opened = true;
                flatten(part.storage.get(), 0, limits.nesting, part.bags);
            } else {
                part.failure = CapturedErrors::take();
            }
            break;
        case NID_pkcs7_encrypted:
            part.kind = PartKind::encrypted;
            if (safe->d.encrypted != nullptr && safe->d.encrypted->enc_data != nullptr)
                part.encryption = describe_encryption(safe->d.encrypted->enc_data->algorithm);
            break;
        case NID_pkcs7_enveloped: part.kind = PartKind::enveloped; break;
        default: part.kind = PartKind::other; break;
        }
        parts_.push_back(std::move(part));
    }
}

PfxWalk::PfxWalk(PfxWalk&&) noexcept = default;
PfxWalk& PfxWalk::operator=(PfxWalk&&) noexcept = default;
PfxWalk::~PfxWalk() = default;

bool PfxWalk::contents_readable() const
{
    return state_->safes_readable;
}

void PfxWalk::raise_contents_failure() const
{
    state_->safes_failure.raise_again();
}

void PfxWalk::unlock(const std::optional<SecretBytes>& password, KeysWanted keys, WorkProgress* progress)
{
    const CleanErrorQueue clean_queue;
    State& state = *state_;
    state.progress = progress;
    state.password.reset();
    if (password)
        state.password.emplace(password->view());
    const char* pass = state.password ? state.password->data() : nullptr;
    const bool empty_pass = pass == nullptr || *pass == '\0';

    // Admission: every cost visible now, before any of it is spent. For the first key that is the first key bag in
    // an unencrypted part; a key inside an encrypted part is admitted once that part is open, before its own work.
    std::vector<std::int64_t> costs;
    std::int64_t mac_cost = 0;
    if (mac_) {
        mac_cost = state.budget.iterations_cost(mac_->iterations, "the integrity MAC");
        // An empty or absent password is tried twice, as a null and as an empty one.
        costs.insert(costs.end(), empty_pass ? 2 : 1, mac_cost);
    }
    std::vector<std::int64_t> part_costs(parts_.size(), 0);
    std::vector<const Bag*> keys_ahead;
    for (std::size_t index = 0; index < parts_.size(); ++index) {
        const Part& part = parts_[index];
        if (part.kind == PartKind::encrypted) {
            part_costs[index] =
                part.encryption ? state.budget.cost_of(*part.encryption, "the certificates' encryption") : 1;
            costs.push_back(part_costs[index]);
        }
        for (const Bag& bag : part.bags) {
            if (bag.kind != BagKind::key && bag.kind != BagKind::shrouded_key)
                continue;
            const bool wanted = keys == KeysWanted::all || keys_ahead.empty();
            if (wanted && bag.kind == BagKind::shrouded_key) {
                const std::int64_t cost =
                    bag.encryption ? state.budget.cost_of(*bag.encryption, "the private key's encryption") : 1;
                costs.push_back(cost);
                state.admitted_keys.insert(bag.safebag);
                state.key_costs[bag.safebag] = cost;
            }
            if (wanted)
                keys_ahead.push_back(&bag);
        }
    }
    state.budget.admit(costs, "the bundle");
    if (progress != nullptr) {
        // About four PBKDF2-HMAC-SHA256 iterations take a microsecond here.
        const std::string refusal = progress->admit(
            {state.budget.admitted() / 4, 0, group_thousands(state.budget.admitted()) + " iterations of key derivation"});
        if (!refusal.empty())
            throw WorkRefused(refusal);
    }

    // The MAC decides which password the contents are encrypted with when it is empty or absent: a null or an
    // empty one. It is tried first, alone.
    PKCS12* p12 = state.p12.get();
    bool mac_pending = mac_.has_value();
    if (mac_ && empty_pass) {
        bool verified = PKCS12_verify_mac(p12, nullptr, 0) == 1;
        pass = nullptr;
        state.advance(mac_cost);
        if (!verified) {
            verified = PKCS12_verify_mac(p12, "", 0) == 1;
            pass = "";
            state.advance(mac_cost);
        }
        if (!verified)
            mac_failed();
        mac_pending = false;
    } else if (empty_pass) {
        pass = nullptr;
    }
    state.pass = pass;

    // Every derivation left is independent of the others: the MAC, each encrypted part, the keys in unencrypted
    // parts. They run side by side; a MAC that does not verify stops the rest, and results are taken in file
    // order, so the outcome is that of doing them one after another.
    std::vector<Derivation> derivations;
    bool mac_verified = false;
    CapturedErrors mac_errors;
    if (mac_pending) {
        derivations.push_back({mac_cost, [&] {
                                   mac_verified = PKCS12_verify_mac(p12, pass, -1) == 1;
                                   mac_errors = CapturedErrors::take();
                                   return mac_verified;
                               }});
    }
    for (const Bag* key : keys_ahead) {
        if (key->kind != BagKind::shrouded_key)
            continue;
        Predecrypted& slot = state.predecrypted[key->safebag];
        derivations.push_back({state.key_costs[key->safebag], [&slot, key, pass] {
                                   slot.key.reset(PKCS12_decrypt_skey(key->safebag, pass, -1));
                                   slot.errors = CapturedErrors::take();
                                   return true;
                               }});
    }
    for (std::size_t index = 0; index < parts_.size(); ++index) {
        Part& part = parts_[index];
        if (part.kind != PartKind::encrypted || part.opened)
            continue;
        PKCS7* safe = sk_PKCS7_value(state.safes.get(), static_cast<int>(index));
        const int nesting = state.limits.nesting;
        derivations.push_back({part_costs[index], [&part, safe, pass, nesting] {
                                   part.storage.reset(PKCS12_unpack_p7encdata(safe, pass, -1));
                                   if (part.storage) {
                                       part.opened = true;
                                       flatten(part.storage.get(), 0, nesting, part.bags);
                                   } else {
                                       part.failure = CapturedErrors::take();
                                   }
                                   return true;
                               }});
    }
    if (derivations.size() > 1) {
        if (mac_)
            fetch_ahead(mac_->digest.c_str(), "PKCS12KDF", nullptr);
        for (const Part& part : parts_) {
            if (part.kind == PartKind::encrypted && part.encryption)
                fetch_ahead_for(*part.encryption);
        }
        for (const Bag* key : keys_ahead) {
            if (key->encryption)
                fetch_ahead_for(*key->encryption);
        }
    }
    state.run(derivations);
    if (mac_pending && !mac_verified) {
        mac_errors.raise_again();
        mac_failed();
    }

    // A reader stops at the first part that does not decrypt; later parts are never reached.
    bool failed = false;
    for (Part& part : parts_) {
        if (part.kind != PartKind::encrypted)
            continue;
        if (failed) {
            part.opened = false;
            part.bags.clear();
            part.storage.reset();
            part.failure = CapturedErrors();
        }
        failed = failed || !part.opened;
    }
    // Everything the bundle holds is now in the parts: the encoded bundle and the encrypted parts, each as large
    // as the file, are let go.
    state.safes.reset();
    state.p12.reset();
    ERR_clear_error();
}

void PfxWalk::release(std::size_t part)
{
    Part& released = parts_.at(part);
    released.bags.clear();
    released.bags.shrink_to_fit();
    released.storage.reset();
}

void PfxWalk::mac_failed()
{
    ERR_raise(ERR_LIB_PKCS12, PKCS12_R_MAC_VERIFY_FAILURE);
    throw Pkcs12Error(drain_openssl_errors("the integrity MAC does not match"), true);
}

EvpPkeyPtr PfxWalk::open_key(const Bag& bag)
{
    State& state = *state_;
    if (bag.kind == BagKind::key) {
        const PKCS8_PRIV_KEY_INFO* key = PKCS12_SAFEBAG_get0_p8inf(bag.safebag);
        if (key != nullptr)
            admit_key_size(key, state.limits);
        return EvpPkeyPtr(EVP_PKCS82PKEY(key));
    }
    if (bag.kind != BagKind::shrouded_key)
        return nullptr;
    Pkcs8InfoPtr decrypted;
    if (const auto found = state.predecrypted.find(bag.safebag); found != state.predecrypted.end()) {
        // Decrypted while the parts were.
        decrypted = std::move(found->second.key);
        found->second.errors.raise_again();
        state.predecrypted.erase(found);
    } else {
        std::int64_t cost = 1;
        if (bag.encryption) {
            cost = state.budget.cost_of(*bag.encryption, "the private key's encryption");
            if (!state.admitted_keys.contains(bag.safebag)) {
                state.budget.admit({cost}, "the private key's encryption");
                state.admitted_keys.insert(bag.safebag);
            }
        }
        decrypted.reset(PKCS12_decrypt_skey(bag.safebag, state.pass, -1));
        state.advance(cost);
    }
    if (!decrypted)
        return nullptr;
    admit_key_size(decrypted.get(), state.limits);
    return EvpPkeyPtr(EVP_PKCS82PKEY(decrypted.get()));
}

}  // namespace pfx
