// The one place where the audit and the in-place upgrade reach into the PKCS#12 walk, its opening and its
// description (pkcs12/pfx_walk.h, pkcs12/pfx_open.h, pkcs12/pfx_inspect.h): what a bundle shows without a
// password, and what it holds once one of several passwords opens it. Everything else in audit/ works on what
// these return.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "crypto/secret_bytes.h"
#include "pkcs12/pfx_contents.h"
#include "pkcs12/pfx_inspect.h"
#include "work/work_limits.h"
#include "work/work_progress.h"

namespace pfx::audit {

// The passwords to try, in the order the user gave them. An absent one is "no password", which PKCS#12 tries as a
// null and as an empty password.
using Passwords = std::span<const std::optional<SecretBytes>>;

// How one part of a bundle is protected, and the protection of the keys in it as far as they are seen.
struct PartProtection {
    PartKind kind = PartKind::other;
    std::optional<EncryptionInfo> encryption;  // of an encrypted part
    bool opened = false;                       // its entries are known: a data part, or an encrypted one opened
    std::size_t entries = 0;                   // its bags, nested ones included, once opened
    std::size_t plain_keys = 0;                // keys stored without encryption
    std::size_t shrouded_keys = 0;             // keys encrypted on their own
    std::size_t certificates = 0;              // certificate bags, of any certificate type
    std::size_t duplicate_attributes = 0;      // bags that name an attribute type twice
    // The schemes of the shrouded keys, each once in the order met, with how many keys each protects.
    struct KeyEncryption {
        EncryptionInfo scheme;
        std::size_t keys = 0;
    };
    std::vector<KeyEncryption> key_encryptions;
};

// How a bundle is protected: its MAC, and each part's encryption with that of the keys seen in it. Small whatever
// the bundle holds: the parts are bounded by WorkLimits::parts and each scheme is kept once.
struct Protection {
    std::optional<MacInfo> mac;
    std::vector<PartProtection> parts;
    // The password opened it in the encoding of OpenSSL before 1.1.0 (see PfxWalk::unlock).
    bool old_password_encoding = false;
};

// The protection of a bundle whose walk shows `mac` and `parts`.
[[nodiscard]] Protection protection_of(const std::optional<MacInfo>& mac, const std::vector<Part>& parts);

// What a bundle holds as far as it is seen: everything once a password opened it, or before that the parts that
// are not encrypted. Certificates are described one at a time, when asked for, so that a bundle of any size costs
// little more memory than its bytes.
class BundleView {
public:
    virtual ~BundleView() = default;

    virtual const Protection& protection() const = 0;
    // The keys seen, the first first. Before a password, their algorithm and size are read from their encoding
    // where it is not encrypted (RSA, DSA and DH sizes, EC curves), without decoding the key.
    virtual const std::vector<KeyInfo>& keys() const = 0;
    virtual std::size_t certificate_count() const = 0;
    // The certificate at `index`, the key's first once it is known, then the others in file order, linked to its
    // issuer among them. Absent where it does not decode (seen before a password: the bundle will not open).
    virtual std::optional<CertificateInfo> certificate(std::size_t index) const = 0;
    // What the bundle holds beyond one key and X.509 certificates, counted as a conversion counts it.
    virtual const UncarriedEntries& extra() const = 0;
    // Everything in the bundle is seen: it was opened, or nothing in it is encrypted or unreadable.
    virtual bool complete() const = 0;
    // Which certificate holds the key is known: only once the key is decoded.
    virtual bool key_certificate_known() const = 0;
};

// No password opened the bundle. what() says why: the MAC matched none of them, or (for a bundle without a MAC,
// where a wrong password cannot be told from damage) none of them decrypted it, with the reader's reason.
class NoPasswordOpens : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A bundle as the audit looks at it: read once, then opened with the first of the passwords that opens it.
class BundleAccess {
public:
    // Reads the structure of `der`, which it takes over (step 1 of the walk: nothing is derived or decrypted).
    // Throws Pkcs12Error when it is not a PKCS#12 bundle, WorkRefused when reading it is beyond the limits.
    BundleAccess(std::vector<unsigned char>&& der, const WorkLimits& limits);
    ~BundleAccess();
    BundleAccess(const BundleAccess&) = delete;
    BundleAccess& operator=(const BundleAccess&) = delete;

    // What the structure shows before any password: the MAC, each part's protection, and the keys and
    // certificates of the parts that are not encrypted. Valid until open() succeeds.
    [[nodiscard]] const BundleView& visible() const;

    // Whether the bundle needs no password: it carries no MAC and nothing in it is encrypted.
    [[nodiscard]] bool needs_no_password() const;

    // Opens the bundle with the first of `passwords` (not empty) that opens it. With a MAC, each password is
    // checked against it alone, its derivation admitted before it runs, and the bundle is then opened with the
    // first it accepts; without one, the bundle is opened with each in turn until one decrypts it. When none
    // opens it and none is empty, no password at all is tried last, as exports without a password are common.
    // Returns what it holds, with the position of the password that opened it (absent when it needed none, or
    // only no password opened it). Throws NoPasswordOpens when none opens it, WorkRefused when the work is beyond
    // the limits or `progress` declines it, Cancelled when `progress` asks to stop, and Pkcs12Error when the
    // bundle is damaged.
    struct Opened {
        std::unique_ptr<BundleView> view;
        std::optional<std::size_t> password;
    };
    [[nodiscard]] Opened open(Passwords passwords, WorkProgress* progress = nullptr);

    // The same, for a conversion: the key and certificates as open_pfx gives them, with the protection as the
    // opened bundle shows it.
    struct OpenedContents {
        PfxContents contents;
        Protection protection;
        std::optional<std::size_t> password;
    };
    [[nodiscard]] OpenedContents open_contents(Passwords passwords, WorkProgress* progress = nullptr);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace pfx::audit
