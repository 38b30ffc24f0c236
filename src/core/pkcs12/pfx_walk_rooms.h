// What the rooms of the walk (pfx_walk.h) share, for the walk's own files only: the MAC (pfx_walk_mac.cpp), the
// parts (pfx_walk_parts.cpp), the bags (pfx_walk_bags.cpp) and the keys (pfx_walk_keys.cpp), which pfx_walk.cpp
// takes through a bundle step by step.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "crypto/der.h"
#include "crypto/openssl_error.h"
#include "crypto/openssl_handles.h"
#include "crypto/secret_bytes.h"
#include "pkcs12/pbmac1.h"
#include "pkcs12/pfx_walk.h"
#include "work/side_by_side.h"
#include "work/work_cost.h"
#include "work/work_limits.h"
#include "x509/carried_certificate.h"

namespace pfx {

namespace walk {

using der::Bytes;

// Bytes that carried certificates and bags point into are held as SecretBytes (or, as OpenSSL decrypted them,
// in a ClearedBytesPtr) behind a shared pointer, wiped when the last of them goes: a part may hold a key in the
// clear.
using SharedBytes = std::shared_ptr<const SecretBytes>;

// A copy of `bytes`, shared by what points into it.
[[nodiscard]] inline SharedBytes shared_copy(Bytes bytes)
{
    return std::make_shared<const SecretBytes>(SecretBytes::copy_of(bytes));
}

// The DER of the data content type, which the parts' fast paths look for.
constexpr unsigned char pkcs7_data_oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};

[[nodiscard]] inline bool equals(Bytes bytes, std::span<const unsigned char> expected)
{
    return bytes.size() == expected.size() && std::equal(bytes.begin(), bytes.end(), expected.begin());
}

// The size of the element at the start of `bytes`, end-of-contents included for the indefinite form; nothing
// when it is not well formed within them. Nesting deeper than OpenSSL decodes counts as not well formed.
[[nodiscard]] std::optional<std::size_t> element_size(Bytes bytes, int depth = 0);

// --- The MAC (pfx_walk_mac.cpp) ---

// The classic MAC as the bundle gives it, checked over the AuthenticatedSafe's octets as PKCS12_verify_mac checks
// it: the digest as it fetches it, the salt, the count.
struct ClassicMac {
    const EVP_MD* digest = nullptr;  // `fetched`, or OpenSSL's built-in digest where none could be fetched
    EvpMdPtr fetched;
    std::vector<unsigned char> salt;
    std::vector<unsigned char> value;
    int iterations = 1;
};

// What the bundle's MacData says, where it has one.
struct ReadMac {
    MacInfo info;
    std::unique_ptr<ClassicMac> classic;  // absent where the MAC is left to OpenSSL (GOST, say) or is PBMAC1
    std::unique_ptr<Pbmac1> pbmac1;
    std::string refusal;  // why the MAC cannot be computed at all, said instead of a wrong password
};
[[nodiscard]] std::optional<ReadMac> read_mac(const PKCS12* p12);

// Whether `mac` over `covered` is the one the bundle carries under the password `pass` (`length` bytes, -1 for a
// C string), as PKCS12_verify_mac computes it.
[[nodiscard]] bool classic_mac_verifies(const ClassicMac& mac, const char* pass, int length, Bytes covered);

// --- The parts (pfx_walk_parts.cpp) ---

// The AuthenticatedSafe's octets inside a PFX's encoding, PFX { version, ContentInfo { data, [0] { OCTET STRING
// } }, ... }, where they stand as one primitive string, each header on the way in DER; nothing otherwise (and the
// walk takes the parts from the bundle as OpenSSL decoded it, its BER path).
[[nodiscard]] std::optional<Bytes> authenticated_safe(Bytes pfx);

// An encrypted part as read: its scheme and ciphertext, or (for one OpenSSL reads in another way) the object
// itself, left to PKCS12_unpack_p7encdata.
struct EncryptedPart {
    X509AlgorPtr algorithm;
    Bytes ciphertext;
    std::shared_ptr<const void> ciphertext_owner;
    Pkcs7Ptr unusual;
};

// Where the AuthenticatedSafe's octets in `pfx` stand in pieces (BER's constructed OCTET STRING), counts its parts
// through the pieces and refuses more than the limits allow (throws WorkRefused); true when it counted them. For
// before OpenSSL decodes the bundle, which joins the pieces into a copy as large as the file.
[[nodiscard]] bool refuse_many_ber_parts(Bytes pfx, const WorkLimits& limits);

// What a derivation under `scheme` fetches, fetched ahead (see fetch_ahead).
void fetch_ahead_for(const EncryptionInfo& scheme);

// Decrypts `encrypted` with `pass` and frames its bags into `into` (see frame_part); true when it opens, otherwise
// false with OpenSSL's reasons in `into.failure`.
[[nodiscard]] bool open_encrypted_part(const EncryptedPart& encrypted, const char* pass, int nesting, Part& into,
                                       std::vector<CarriedCertificate>& certificates, ProgressTally& stop,
                                       std::int64_t attributes);

// --- The bags (pfx_walk_bags.cpp) ---

// How a part's contents reached the walk, which decides the errors a failed decode adds (PKCS12_unpack_p7data
// or PKCS12_unpack_p7encdata).
enum class PartSource { data, decrypted };

// Takes the SafeContents `part` apart into `out`'s bags, one bag at a time, its X.509 certificates into
// `certificates` as their bytes in the part's buffer (`owner` keeps it); true when it decodes, otherwise false
// with the reasons in `out.failure`. `stop`, where given, is asked between two bags whether the work is to stop.
// Throws WorkRefused for a bag with more attributes than `attributes`.
[[nodiscard]] bool frame_part(Bytes part, std::shared_ptr<const void> owner, PartSource source, int nesting, Part& out,
                              std::vector<CarriedCertificate>& certificates, ProgressTally* stop,
                              std::int64_t attributes);

// Checks certificates [first, end) of `certificates` as PKCS12_parse decodes them; the first that fails is
// recorded in `failures` (under `mutex`) and ends the step.
[[nodiscard]] bool check_certificates(std::vector<CarriedCertificate>& certificates, std::size_t first, std::size_t end,
                                      std::mutex& mutex, std::map<std::size_t, CapturedErrors>& failures,
                                      ProgressTally& stop, const WorkLimits& limits);

// How many certificates one step checks: enough that a step costs far more than starting it.
constexpr std::size_t certificates_per_step = 64;
// How many threads check certificates at once, at most. Each decoding makes and frees objects (the certificate,
// a memory BIO for its public key) whose creation OpenSSL 3.0 serialises under one process-wide write lock:
// beyond about four threads the checks ended no sooner while their processor time kept rising (100,000 Ed25519
// certificates: 0.62 s of wall time on four cores, 0.58 s on fifteen, for 1.29 and 2.78 CPU-s).
constexpr unsigned certificate_check_threads = 4;

// --- The keys (pfx_walk_keys.cpp) ---

// A key taken during unlock: decrypted and weighed, or why not. It is decoded when opened (PfxWalk::open_key),
// once its cost has been added to the whole.
struct TakenKey {
    SafeBagPtr bag;          // the key's bag, which holds a key in the clear
    Pkcs8InfoPtr decrypted;  // a shrouded key, decrypted
    const PKCS8_PRIV_KEY_INFO* info = nullptr;
    double cost = 0;  // decoding the key, as weighed
    CapturedErrors errors;
    std::exception_ptr refused;
};

// Decrypts (a shrouded key) the key of `bag` and weighs decoding it; `pass` as unlock found it.
[[nodiscard]] TakenKey take_key(const Bag& bag, const char* pass, const WorkLimits& limits);

// The key weighed by take_key, decoded; null with OpenSSL's errors on the queue when it does not decode.
[[nodiscard]] EvpPkeyPtr decode_key(const TakenKey& taken);

}  // namespace walk

struct PfxWalk::State {
    explicit State(const WorkLimits& work_limits) : limits(work_limits) {}

    WorkLimits limits;
    walk::SharedBytes file;                         // the bundle's bytes, which data parts point into
    std::optional<walk::Bytes> authenticated_safe;  // in `file`, what the MAC covers, where it stands as one string
    std::size_t authenticated_bytes = 0;
    // The MAC as the bundle gives it, checked here over `authenticated_safe` (see verify_mac); `p12` is the bundle
    // decoded by OpenSSL, kept only where the walk leaves the MAC or the parts to OpenSSL.
    std::unique_ptr<walk::ClassicMac> mac;
    // A PBMAC1 MAC, checked here as OpenSSL 3.0 cannot.
    std::unique_ptr<Pbmac1> pbmac1;
    // Why the MAC cannot be computed at all (an algorithm this program lacks), said instead of a wrong password.
    std::string mac_refusal;
    // What the MAC covers where it does not stand as one string in the file: the bundle encoded again.
    walk::SharedBytes reencoded;
    Pkcs12Ptr p12;
    bool contents_readable = false;
    bool ber_parts_counted = false;  // by refuse_many_ber_parts, before the bundle was decoded
    CapturedErrors contents_failure;

    std::map<std::size_t, walk::EncryptedPart> encrypted;
    std::vector<std::vector<CarriedCertificate>> part_certificates;

    std::optional<SecretBytes> password;
    const char* pass = nullptr;  // what the contents are encrypted with, as unlock found it
    std::unique_ptr<WorkAdmission> admission;
    std::unique_ptr<ProgressTally> tally;
    std::map<const Bag*, walk::TakenKey> keys;
    // Certificates that did not decode, by part and index in the part.
    std::map<std::pair<std::size_t, std::size_t>, CapturedErrors> certificate_failures;
};

}  // namespace pfx
