// Reading PEM files into one private key and the certificates that go with it, in the order a bundle keeps them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "crypto/secret_bytes.h"
#include "pkcs12/pfx_contents.h"
#include "work/work_limits.h"

namespace pfx {

// One PEM input: the name messages give it, and its text.
struct PemText {
    std::string name;  // UTF-8
    std::span<const unsigned char> text;
};

// The PEM inputs do not make a bundle. what() says why, naming the file where one is at fault.
class PemError : public std::runtime_error {
public:
    explicit PemError(const std::string& what, bool no_key = false) : std::runtime_error(what), no_key_(no_key) {}
    // Whether the inputs hold no private key at all.
    bool no_key() const { return no_key_; }

private:
    bool no_key_;
};

// Gets the password of an encrypted private key, asked for only when one is met. May throw (a front end that
// cannot ask); the exception passes through.
using KeyPasswordSupplier = std::function<std::optional<SecretBytes>()>;

// PEM inputs made one bundle: a private key, its certificate and the other certificates, in the order a bundle
// keeps them.
struct AssembledContents {
    PfxContents contents;
    // How many of contents.additional_certificates form the chain: each the issuer of the one before it, from the
    // key's certificate toward its root. The certificates after them are not on that chain.
    std::size_t chain_length = 0;
};

// Reads the PEM blocks of `inputs`, in order, and makes them one bundle:
// - Every block must be a private key ("PRIVATE KEY"; "ENCRYPTED PRIVATE KEY"; "RSA PRIVATE KEY", "EC PRIVATE
//   KEY" and "DSA PRIVATE KEY", also encrypted with "Proc-Type: 4,ENCRYPTED") or a certificate ("CERTIFICATE",
//   "X509 CERTIFICATE", "TRUSTED CERTIFICATE"). "EC PARAMETERS" blocks, which `openssl ecparam -genkey` writes
//   before its key, are passed over; text outside the blocks is ignored. An input without any block is taken as
//   one DER certificate (a Windows ".cer") when all its bytes are one; otherwise it is refused, as is one with a
//   block of another kind.
// - Exactly one private key. `key_password` is asked once, only when that key is encrypted.
// - The key's certificate is the first whose public key matches the key (X509_check_private_key). Then comes its
//   chain: the issuer of each certificate, found by name and, where the certificates name them, by authority and
//   subject key identifiers, up to a self-signed certificate or one whose issuer is not among the inputs. The
//   certificates on no such chain follow in input order. A certificate given twice is kept once.
// Every cost is admitted against `limits` before the work: an encrypted key's key derivation, and the size of
// RSA, DSA and DH keys before they are decoded. Certificates are decoded without their public keys, as bundles'
// certificates are (see decode_carried_certificate), except where a key must be compared with one.
// Throws PemError on every failure.
[[nodiscard]] AssembledContents read_pem_bundle(std::span<const PemText> inputs,
                                                const KeyPasswordSupplier& key_password,
                                                const WorkLimits& limits = default_work_limits);

}  // namespace pfx
