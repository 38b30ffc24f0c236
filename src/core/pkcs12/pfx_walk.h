// One walk of a PKCS#12 bundle's structure (RFC 7292), shared by opening a bundle and describing it.
//
// OpenSSL offers PKCS12_parse, which cannot bound its work, report progress, say what it passed over, or tell
// a missing MAC from a wrong password, and which decodes the whole bundle into objects (one per bag, certificate
// and part: many times the file's size in memory). The walk follows PKCS12_parse step by step so that it opens
// exactly what PKCS12_parse opens, with the same failures and descriptions, but frames the structure itself one
// element at a time (crypto/der.h) and hands each element to OpenSSL's decoder on its own, keeping bytes rather
// than objects. It goes in three steps:
// 1. Reading (the constructor): the structure, the MAC's parameters, each part's protection, and the bags of the
//    parts that are not encrypted. No password is used and nothing is derived.
// 2. Unlocking (unlock): every cost the bundle declares is weighed and admitted (work/work_cost.h) before any
//    work; then the MAC is verified, the encrypted parts are decrypted and the keys wanted are decrypted and
//    decoded, and every certificate is checked, side by side; results are taken in file order, and the first
//    failure in that order stops everything after it.
// 3. Taking (the accessors and open_key): what the parts hold, and the failures in the order a reader meets them.
// Its rooms each have a file: the MAC (pfx_walk_mac.cpp), the parts (pfx_walk_parts.cpp), the bags
// (pfx_walk_bags.cpp) and the keys (pfx_walk_keys.cpp), with what they share in pfx_walk_rooms.h; this file's
// pfx_walk.cpp takes a bundle through the steps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/openssl_error.h"
#include "crypto/openssl_handles.h"
#include "crypto/pbe_params.h"
#include "crypto/secret_bytes.h"
#include "work/work_limits.h"
#include "work/work_progress.h"
#include "x509/carried_certificate.h"

namespace pfx {

struct Step;
class WorkAdmission;

// The PKCS#12 reader rejected the data or the password. what() is OpenSSL's description of the failure; it is
// never empty.
class Pkcs12Error : public OpenSslError {
public:
    // Whether the integrity MAC did not verify: the password is wrong.
    Pkcs12Error(const std::string& description, bool wrong_password = false)
        : OpenSslError(description), wrong_password_(wrong_password)
    {}
    bool wrong_password() const { return wrong_password_; }

private:
    bool wrong_password_;
};

// Throws Pkcs12Error with OpenSSL's drained error queue, or with `what_failed` when the queue is empty.
[[noreturn]] void throw_pkcs12_error(std::string_view what_failed);

struct MacInfo {
    std::string digest;           // "SHA256", "SHA1", ...; of a PBMAC1 MAC, its HMAC's digest
    std::int64_t iterations = 0;  // of a PBMAC1 MAC, its PBKDF2's count
    int salt_length = 0;          // of a PBMAC1 MAC, its PBKDF2's salt
    // A PBMAC1 MAC (RFC 9579): the PRF its key is derived with by PBKDF2 ("hmacWithSHA256") and the key's length;
    // empty and 0 for the classic MAC, whose key comes from the PKCS#12 key derivation.
    std::string pbkdf2_prf;
    int key_length = 0;
};

enum class PartKind {
    data,       // not encrypted
    encrypted,  // encrypted with the password
    enveloped,  // encrypted for a recipient's public key: cannot be opened with a password
    other,
};

enum class BagKind {
    key,           // an unencrypted PKCS#8 key
    shrouded_key,  // a password-encrypted PKCS#8 key
    certificate,   // any certificate bag; x509 says whether it holds an X.509 certificate
    crl,
    secret,             // a secret bag (Java keeps secret keys in them)
    nested,             // safe contents that hold entries: the bags inside follow it in the list
    other,              // a bag type this program does not know
    nested_too_deeply,  // stands where safe contents were nested deeper than WorkLimits::nesting allows
};

// One entry of a part. Kept small, since a bundle may hold a great many: what only some bags have (a name, a key
// ID, an unusual type, a key's encryption) is held apart.
struct Bag {
    BagKind kind = BagKind::other;
    std::uint8_t depth = 0;  // 0 in a part, 1 inside one safe-contents bag, ...
    bool x509 = false;       // a certificate bag that holds an X.509 certificate, a CRL bag an X.509 CRL
    // PKCS12_parse refuses a bag whose friendlyName is not a BMPString or whose localKeyID is not an OCTET STRING;
    // the walk also takes a friendlyName written as a UTF8String, as the openssl command does.
    bool attributes_well_formed = true;
    // Java's trusted-certificate attribute (2.16.840.1.113894.746875.1.1): keytool's trusted-certificate entries.
    bool java_trusted = false;
    // The bag names one attribute type twice, which .NET's X509CertificateLoader refuses.
    bool duplicate_attributes = false;
    std::size_t certificate = SIZE_MAX;  // an X.509 certificate's index among its part's (PfxWalk::certificate)
    // The bag's encoding (a key's, to be decoded when taken) or, for an X.509 certificate, the certificate's,
    // in memory the walk keeps alive.
    std::span<const unsigned char> encoding;

    struct Details {
        std::string type;  // the bag's type as OpenSSL names it; a certificate's or a secret's for those
        // The friendlyName attribute decoded from UTF-16 (pairs and all, NUL bytes kept); absent when the bag has
        // none or it is neither a BMPString nor a UTF8String (whose bytes it is, as they are).
        std::optional<std::string> friendly_name;
        std::string local_key_id;                  // the localKeyID attribute's bytes; empty when absent
        std::optional<EncryptionInfo> encryption;  // of a shrouded key
        // Windows' key-provider attributes, which tell Windows where to put the key on import: the Microsoft CSP
        // Name (1.3.6.1.4.1.311.17.1; its BMPString as UTF-8, as friendly names are decoded) and the local
        // machine key set (1.3.6.1.4.1.311.17.2), and each of them whole, as DER, in the bag's order, to be
        // carried as they are.
        std::optional<std::string> csp_name;
        bool local_machine_keyset = false;
        std::vector<std::vector<unsigned char>> provider_attributes;
    };
    std::unique_ptr<Details> details;  // absent where all of it is as usual for the kind (see type())

    // The bag's type as OpenSSL names it ("x509Certificate", "pkcs8ShroudedKeyBag", ...).
    const std::string& type() const;
    const std::optional<std::string>& friendly_name() const;
    const std::string& local_key_id() const;
    const std::optional<std::string>& csp_name() const;
    bool local_machine_keyset() const { return details && details->local_machine_keyset; }
    const std::vector<std::vector<unsigned char>>& provider_attributes() const;
    const EncryptionInfo* encryption() const
    {
        return details && details->encryption ? &*details->encryption : nullptr;
    }
};

struct Part {
    PartKind kind = PartKind::other;
    std::optional<EncryptionInfo> encryption;  // of an encrypted part
    bool opened = false;                       // its bags are known: a data part, or an encrypted one once unlocked
    std::vector<Bag> bags;                     // in file order; nested bags in place, empty ones left out
    std::int64_t empty_nested = 0;             // safe-contents bags that held no entry, at any depth
    // Why the part's contents could not be read, to be raised again when a reader reaches this part.
    CapturedErrors failure;
    // What the bags' encodings point into (the part's bytes, decrypted or not), kept while the part is.
    std::vector<std::shared_ptr<const void>> storage;
};

// Which keys unlock decodes in advance: the first (what opening takes) or every one (what describing takes).
enum class KeysWanted { first, all };

class PfxWalk {
public:
    // Reads `der` (step 1), which the walk keeps (certificates and bags point into it) and wipes when it goes.
    // Throws Pkcs12Error when it is not a DER-encoded PKCS#12 structure, WorkRefused when it has more parts than
    // the limits allow (reading them would cost more than any real bundle).
    explicit PfxWalk(std::vector<unsigned char>&& der, const WorkLimits& limits = default_work_limits);
    // The same with a copy of `der`.
    explicit PfxWalk(std::span<const unsigned char> der, const WorkLimits& limits = default_work_limits);
    PfxWalk(PfxWalk&&) noexcept;
    PfxWalk& operator=(PfxWalk&&) noexcept;
    ~PfxWalk();

    const std::optional<MacInfo>& mac() const { return mac_; }
    const std::vector<Part>& parts() const { return parts_; }

    // Whether the bundle's list of parts could be decoded; when not, raise_contents_failure() puts OpenSSL's
    // reasons on the error queue, for a reader to report after the MAC check as PKCS12_parse does.
    [[nodiscard]] bool contents_readable() const;
    void raise_contents_failure() const;

    // Step 2. An absent password reaches OpenSSL as a null password, which PKCS#12 tells apart from an empty
    // one; for an empty or absent password both are tried against the MAC, as PKCS12_parse does. A bundle without
    // a MAC is decrypted with the password as given (OpenSSL 3.0's PKCS12_parse instead demands a MAC whenever a
    // password is given). Throws WorkRefused when the work is beyond the limits or `progress` declines it,
    // Pkcs12Error when the MAC does not verify, Cancelled when `progress` asks to stop. Failures of the contents
    // (a part that does not decrypt, a key or certificate that does not decode) are kept to be met in file order
    // (Part::failure, open_key, certificate_failure), and nothing after the first of them is worked on.
    //
    // A password with a byte of 0x80 or above is tried again in the encoding OpenSSL before 1.1.0 used (see
    // crypto/old_password_encoding.h) when the MAC does not verify, or, without a MAC, when the first of the
    // contents to decrypt does not decrypt and parse; the retry is weighed and admitted as the first try is.
    void unlock(const std::optional<SecretBytes>& password, KeysWanted keys, WorkProgress* progress = nullptr);

    // Whether the last unlock opened the bundle with the password in OpenSSL's old encoding.
    bool old_password_encoding() const { return old_password_encoding_; }

    // Whether the integrity MAC verifies under `password` (an empty or absent one as a null and as an empty
    // password, as unlock tries it), without unlocking anything: for choosing among several passwords before
    // unlocking with the one that fits; a password beyond ASCII also in OpenSSL's old encoding, as unlock tries
    // it. The derivation is weighed and admitted first; throws WorkRefused as unlock. False when the bundle
    // carries no MAC.
    [[nodiscard]] bool mac_accepts(const std::optional<SecretBytes>& password, WorkProgress* progress = nullptr);

    // Step 3: the key of a key or shrouded-key bag, decoded during unlock for the keys wanted (otherwise here,
    // its cost admitted first). Returns null, with OpenSSL's error queue saying why, where PKCS12_parse fails;
    // throws WorkRefused and Cancelled as unlock.
    [[nodiscard]] EvpPkeyPtr open_key(const Bag& bag);

    // The X.509 certificate of a certificate bag of part `part`, and whether it decoded as PKCS12_parse decodes
    // it: false, with OpenSSL's reasons put on the error queue, where it did not.
    [[nodiscard]] const CarriedCertificate& certificate(std::size_t part, const Bag& bag) const;
    [[nodiscard]] bool check_certificate(std::size_t part, const Bag& bag) const;

    // Weighs further work a reader does with what the walk took (comparing certificates with the key, say) and
    // admits it with the rest; throws WorkRefused as unlock.
    void weigh(double microseconds);
    // Counts `microseconds` of that work as done (throws Cancelled when the progress asks to stop), and asks,
    // between two elements of a reader's loop, whether the work is to stop (throws Cancelled if so).
    void advance(double microseconds);
    void check_stop();

    // Lets go of a part's bags once a reader has taken what it needs from them. Certificates and keys taken
    // from them stay valid.
    void release(std::size_t part);

private:
    [[noreturn]] static void mac_failed();
    [[nodiscard]] bool read_parts(std::span<const unsigned char> authenticated_safe);
    void read_parts_from_objects();
    [[nodiscard]] bool add_fast_part(std::span<const unsigned char> element);
    void add_part(Pkcs7Ptr& content, std::span<const unsigned char> element);
    void frame_data_part(Part& part, std::span<const unsigned char> octets, std::shared_ptr<const void> owner);
    struct Admitted;
    struct Unlocking;
    void unlock_as_given(const std::optional<SecretBytes>& password, KeysWanted keys, WorkProgress* progress);
    [[nodiscard]] Admitted admit_unlock(KeysWanted keys, bool empty_pass);
    [[nodiscard]] const char* settle_empty_password(double mac_cost);
    void list_first_steps(const Admitted& admitted, bool mac_pending, Unlocking& unlocking, std::vector<Step>& steps);
    void add_certificate_steps(std::size_t part, std::size_t first, std::size_t end, Unlocking& unlocking,
                               std::vector<Step>& steps);
    void take_opened_parts(Unlocking& unlocking);
    [[nodiscard]] bool first_decryption_failed() const;
    [[nodiscard]] bool verify_mac(const char* pass, int length);
    double weigh_mac(WorkAdmission& admission) const;
    void refuse_unverifiable_mac() const;
    void run_in_order(std::vector<Step>& steps, std::size_t certificate_steps);

    struct State;
    std::optional<MacInfo> mac_;
    std::vector<Part> parts_;
    std::unique_ptr<State> state_;
    bool old_password_encoding_ = false;
};

}  // namespace pfx
