// One walk of a PKCS#12 bundle's structure (RFC 7292), shared by opening a bundle and describing it.
//
// OpenSSL offers PKCS12_parse, which cannot bound its work, report progress, say what it passed over, or tell
// a missing MAC from a wrong password; and its lower-level calls, which this walk follows step by step so that
// it opens exactly what PKCS12_parse opens. The walk goes in three steps:
// 1. Reading (the constructor): the structure, the MAC's parameters, each part's protection, and the bags of the
//    parts that are not encrypted. No password is used and nothing is derived.
// 2. Unlocking (unlock): every cost the bundle declares is admitted against WorkLimits before any work; then the
//    MAC is verified and the encrypted parts are decrypted, in file order.
// 3. Taking keys (open_key): a key bag is decrypted and decoded, its own cost and size admitted first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/openssl_error.h"
#include "crypto/openssl_handles.h"
#include "crypto/secret_bytes.h"
#include "pkcs12/pbe_params.h"
#include "work/work_limits.h"
#include "work/work_progress.h"

namespace pfx {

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

// The bundle asks for more work than WorkLimits allow; it is refused before any of that work.
class WorkLimitError : public Pkcs12Error {
public:
    using Pkcs12Error::Pkcs12Error;
};

struct MacInfo {
    std::string digest;  // "SHA256", "SHA1", ...
    std::int64_t iterations = 0;
    int salt_length = 0;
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
    nested,             // safe contents: the bags inside follow it in the list
    other,              // a bag type this program does not know
    nested_too_deeply,  // stands where safe contents were nested deeper than WorkLimits::nesting allows
};

struct Bag {
    BagKind kind = BagKind::other;
    PKCS12_SAFEBAG* safebag = nullptr;  // owned by the walk
    int depth = 0;                      // 0 in a part, 1 inside one safe-contents bag, ...
    bool x509 = false;                  // a certificate bag that holds an X.509 certificate
    std::string type;                   // the bag's type as OpenSSL names it; a certificate's or a secret's for those
    // The friendlyName attribute decoded from UTF-16 (pairs and all, NUL bytes kept); absent when the bag has none
    // or it is not a BMPString.
    std::optional<std::string> friendly_name;
    std::string local_key_id;  // the localKeyID attribute's bytes; empty when absent
    // PKCS12_parse refuses a bag whose friendlyName is not a BMPString or whose localKeyID is not an OCTET STRING.
    bool attributes_well_formed = true;
    // Java's trusted-certificate attribute (2.16.840.1.113894.746875.1.1): keytool's trusted-certificate entries.
    bool java_trusted = false;
    std::optional<EncryptionInfo> encryption;  // of a shrouded key
};

struct Part {
    PartKind kind = PartKind::other;
    std::optional<EncryptionInfo> encryption;  // of an encrypted part
    bool opened = false;                       // its bags are known: a data part, or an encrypted one once unlocked
    std::vector<Bag> bags;                     // in file order, nested bags in place
    // For an encrypted part that did not decrypt: why, to be raised again when a reader reaches this part.
    CapturedErrors failure;
    SafeBagStackPtr storage;
};

// Which keys unlock admits in advance: the first (what opening takes) or every one (what describing takes).
enum class KeysWanted { first, all };

class PfxWalk {
public:
    // Reads `der` (step 1). Throws Pkcs12Error when it is not a DER-encoded PKCS#12 structure.
    PfxWalk(std::span<const unsigned char> der, const WorkLimits& limits = default_work_limits);
    PfxWalk(PfxWalk&&) noexcept;
    PfxWalk& operator=(PfxWalk&&) noexcept;
    ~PfxWalk();

    const std::optional<MacInfo>& mac() const { return mac_; }
    const std::vector<Part>& parts() const { return parts_; }

    // Whether the bundle's list of parts could be decoded; when not, raise_contents_failure() puts OpenSSL's
    // reasons on the error queue, for a reader to report after the MAC check as PKCS12_parse does.
    bool contents_readable() const;
    void raise_contents_failure() const;

    // Step 2. An absent password reaches OpenSSL as a null password, which PKCS#12 tells apart from an empty
    // one; for an empty or absent password both are tried against the MAC, as PKCS12_parse does. A bundle without
    // a MAC is decrypted with the password as given (OpenSSL 3.0's PKCS12_parse instead demands a MAC whenever a
    // password is given). Throws WorkLimitError when the declared costs exceed the limits, Pkcs12Error when the
    // MAC does not verify, Cancelled when `progress` asks to stop. An encrypted part that does not decrypt keeps
    // its errors in Part::failure, and no later part is decrypted.
    void unlock(const std::optional<SecretBytes>& password, KeysWanted keys, WorkProgress* progress = nullptr);

    // Step 3: the key of a key or shrouded-key bag, its derivation and its size admitted first. Returns null, with
    // OpenSSL's error queue saying why, where PKCS12_parse fails; throws WorkLimitError and Cancelled as unlock.
    EvpPkeyPtr open_key(const Bag& bag);

    // Lets go of a part's bags once a reader has taken what it needs from them: its Bag entries and the
    // decoded bags they point to. Keys opened from them stay valid.
    void release(std::size_t part);

private:
    [[noreturn]] static void mac_failed();

    struct State;
    std::optional<MacInfo> mac_;
    std::vector<Part> parts_;
    std::unique_ptr<State> state_;
};

}  // namespace pfx
