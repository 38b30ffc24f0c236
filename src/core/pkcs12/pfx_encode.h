// Writing an opened bundle again as a new PKCS#12 file: under the strongest protection we can give it, or under
// the protection old Windows readers need.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <openssl/obj_mac.h>

#include "crypto/secret_bytes.h"
#include "pkcs12/pfx_contents.h"
#include "work/work_progress.h"

namespace pfx {

// How a new bundle is protected: the encryption of the key and of the certificates, the integrity MAC, and the
// iteration count all three use.
struct Pkcs12Protection {
    // How the MAC's key is derived: with the PKCS#12 key derivation (RFC 7292, what every reader takes), or as
    // PBMAC1 (RFC 9579) with PBKDF2, whose PRF is the HMAC over mac_digest and whose key has that digest's size.
    enum class Mac { pkcs12, pbmac1 };

    int iterations = 300'000;
    int encryption_salt_length = 16;
    int mac_salt_length = 8;
    // The key and the certificates are encrypted with this: a PKCS#12 password-based scheme (such as
    // NID_pbe_WithSHA1And3_Key_TripleDES_CBC), or else a cipher under PBES2 with PBKDF2-HMAC-SHA256.
    int encryption = NID_aes_256_cbc;
    // The digest of the HMAC that protects the whole bundle.
    int mac_digest = NID_sha256;
    Mac mac = Mac::pkcs12;
};

// The strongest protection that the major PKCS#12 readers still accept, for upgraded bundles:
//
// - The key is a PKCS#8 shrouded key bag and the certificates sit in an encrypted-data content, both under
//   PBES2 with PBKDF2-HMAC-SHA256 and AES-256-CBC, each with its own random 16-byte salt.
// - The integrity MAC is HMAC-SHA-256 with a random 8-byte salt (longer MAC salts break some Keychain imports).
// - Key, certificates and MAC all use the same iteration count. The MAC is a password guesser's cheapest way in,
//   so it must be no weaker than the encryption: OpenSSL's default MAC count is 2,048, Java keytool's 10,000,
//   and some "best available" encoders pair 20,000 encryption rounds with a 2,048-round MAC. 300,000 is the
//   most that .NET's default PKCS#12 loader accepts per key derivation and for the MAC (it allows 1,000,000 in
//   all), and Java refuses counts above 5,000,000, so the file stays readable on Windows servers and in Java.
inline constexpr Pkcs12Protection strongest_protection{};

// The protection Windows' certificate export writes when asked for "TripleDES-SHA1", for readers that cannot
// read AES-protected bundles: Windows writes AES-256 with SHA-256 only from Windows 10 1709 and Windows Server
// 2019 on (Microsoft's "PKCS12_PBES2_EXPORT_PARAMS structure (wincrypt.h)"), and the servers before them,
// Windows Server 2016 among them, refuse such bundles. Key and certificates are encrypted with
// pbeWithSHA1And3-KeyTripleDES-CBC (8-byte salts, the usual size for that scheme) and the MAC is HMAC-SHA-1.
// 3DES and SHA-1 are outdated: this is for those readers alone.
//
// The iteration count is the highest that every Microsoft PKCS#12 reader accepts by default, for the key, the
// certificates and the MAC alike:
// - .NET's X509CertificateLoader (.NET 9 and later, also on old Windows servers) refuses more than 300,000
//   iterations in one key derivation or in the MAC, and more than 1,000,000 in all derivations together:
//   "Security Design for X509CertificateLoader", dotnet/runtime,
//   https://github.com/dotnet/runtime/blob/main/src/libraries/System.Security.Cryptography/docs/X509CertificateLoader.SecurityDesign.md
//   (sections "RFC 7292 Section 4, MacData" and "RFC 7292 Section 4.1, AuthenticatedSafe").
// - .NET Framework 2.0 to 4.8.1, .NET 6 and .NET 7, since the update of June 13, 2023, bound the iterations of a
//   bundle opened without a password to 600,000 and leave the rest to Windows' PFXImportCertStore: "KB5025823:
//   Change in how .NET applications import X.509 certificates",
//   https://support.microsoft.com/en-us/topic/kb5025823-change-in-how-net-applications-import-x-509-certificates-bf81c936-af2b-446e-9f7a-016f4713b46b
//   That article also notes that most export facilities use 2,000 to 10,000 iterations.
// No Microsoft document gives a bound of PFXImportCertStore itself (Windows 10 has been seen to name 600,000 in
// the event it logs when it refuses a count). 300,000 stays within all of these.
inline constexpr Pkcs12Protection compatible_protection{
    .iterations = 300'000,
    .encryption_salt_length = 8,
    .mac_salt_length = 8,
    .encryption = NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
    .mac_digest = NID_sha1,
};

// The protection a FIPS-validated system can open, whose validated module does not compute the PKCS#12 key
// derivation (it is no approved algorithm): no part of the bundle may use it. The key and the certificates are
// under PBES2 with PBKDF2-HMAC-SHA256 and AES-256-CBC as in strongest_protection; the MAC is PBMAC1 (RFC 9579)
// with PBKDF2-HMAC-SHA256, a 32-byte key and HMAC-SHA-256. Every salt is 16 bytes, the least NIST SP 800-132 asks
// for (128 bits). The iteration count is strongest_protection's, within .NET's and Java's limits. Readers that do
// not know PBMAC1 (OpenSSL before 3.4 among them) cannot verify this MAC and refuse the bundle.
inline constexpr Pkcs12Protection fips_protection{
    .iterations = 300'000,
    .encryption_salt_length = 16,
    .mac_salt_length = 16,
    .encryption = NID_aes_256_cbc,
    .mac_digest = NID_sha256,
    .mac = Pkcs12Protection::Mac::pbmac1,
};

// The friendly name given to the key and to its certificate in an upgraded bundle.
inline constexpr std::string_view upgrade_friendly_name = "friendlyname";

// Returns the DER bytes of a new PKCS#12 bundle that holds the private key, its certificate (when present) and
// the additional certificates in list order, then the revocation lists, protected as `protection` says with
// `password` (a PBMAC1 MAC only with PBES2 encryption: such a bundle uses no PKCS#12 key derivation). The key and its
// certificate carry a local key ID that ties them together and a friendly name: "friendlyname" without `carried`,
// otherwise carried->friendly_name where it is given. The key also carries `carried`'s Windows key-provider attributes
// as they stand; no other attribute of the input is carried over. Like every PKCS#12 reader, it takes the password up
// to its first NUL byte. Requires a private key and a password of at least one byte (the encryption needs one); throws
// OpenSslError otherwise and on any failure. The three key derivations (the key's encryption, the certificates', the
// MAC's) are admitted as WorkAdmission weighs them (WorkRefused) and run side by side; `progress` hears of each and may
// stop the work (Cancelled). The bundle is written once, into the buffer returned: the certificates are encrypted
// straight into it, bag by bag, so that a large bundle is not held several times over.
[[nodiscard]] SecretBytes encode_pfx(const PfxContents& contents, const std::optional<SecretBytes>& password,
                                     const Pkcs12Protection& protection = strongest_protection,
                                     WorkProgress* progress = nullptr, const KeyAttributes* carried = nullptr);

}  // namespace pfx
