// The one place where the audit and the in-place upgrade reach into the PKCS#12 walk and its description
// (pkcs12/pfx_walk.h, pkcs12/pfx_inspect.h, pkcs12/pfx_open.h): what a bundle shows without a password, and what
// it holds once one of several passwords opens it. Everything else in audit/ works on what these return.
#pragma once

#include <cstddef>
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

// How a bundle is protected: its MAC and each part's encryption, with the bags of the parts that could be read
// (a shrouded key's encryption among them).
struct Protection {
    std::optional<MacInfo> mac;
    std::vector<PartInfo> parts;
};

// What a bundle shows before any password is used, as the walk's first step reads it: nothing is derived or
// decrypted, and no key is decoded.
struct VisibleContents {
    Protection protection;  // encrypted parts without their bags
    // The keys in bags that are not encrypted: algorithm and size as their encoding gives them (RSA, DSA and DH),
    // the key itself not decoded; encrypted ("shrouded") keys with `encrypted` set and no algorithm.
    std::vector<KeyInfo> keys;
    // The X.509 certificates of the parts that are not encrypted, in file order, with their issuers linked.
    std::vector<CertificateInfo> certificates;
    // What these parts hold beyond one key and X.509 certificates, counted as a conversion counts it.
    UncarriedEntries extra;
    // Every part could be read: nothing in the bundle is hidden from this view.
    bool complete = false;
};

// Reads the structure of `der`. Throws Pkcs12Error when it is not a PKCS#12 bundle.
VisibleContents read_visible_contents(std::span<const unsigned char> der, const WorkLimits& limits);

// No password opened the bundle. what() says why: the MAC matched none of them, or (for a bundle without a MAC,
// where a wrong password cannot be told from damage) none of them decrypted it, with the reader's reason.
class NoPasswordOpens : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The description of a bundle opened with the first of `passwords` that opens it, and that password's position
// in the list (absent when no password opened it: it has none, or none at all is what protects it).
struct OpenedReport {
    PfxReport report;
    std::optional<std::size_t> password;
};

// The key and certificates of a bundle opened in the same way, for a conversion, with its protection as the
// opened walk saw it (the bags of encrypted parts included).
struct OpenedContents {
    PfxContents contents;
    Protection protection;
    std::optional<std::size_t> password;
};

// Open `der` with the first of `passwords` (not empty) that opens it. A bundle with a MAC takes the first password
// whose MAC verifies, each check's derivation admitted against `limits` before it runs; one without a MAC takes
// the first with which it decrypts. When none of them opens it and none is empty, no password at all is tried
// last, as exports without a password are common: a bundle it opens has no password position. Throws NoPasswordOpens when none opens it, WorkLimitError or WorkRefused when
// the work is beyond the limits (or the progress declined it), Cancelled when `progress` asks to stop, and
// Pkcs12Error when the bundle is damaged.
OpenedReport inspect_with_passwords(std::span<const unsigned char> der, Passwords passwords, const WorkLimits& limits,
                                    WorkProgress* progress = nullptr);
OpenedContents open_with_passwords(std::span<const unsigned char> der, Passwords passwords, const WorkLimits& limits,
                                   WorkProgress* progress = nullptr);

}  // namespace pfx::audit
