// Bundles made to cost a reader as much as their few bytes can ask for: keys whose decoding runs for minutes,
// derivations by the hundred, MACs and keys under slow digests, and tens of megabytes of certificates or empty bags.
// Each shape takes its size as a parameter: small in the tests, at full size in bench/make_hostile_bundles.
//
// The shapes are assembled as DER piece by piece, since OpenSSL will not write most of them. What would be drawn
// at random (salts, IVs, the digits of large numbers, undecryptable ciphertext, Ed25519 keys) comes from fixed
// seeds and certificates have fixed dates, so a shape made twice costs the same and fails the same way, and those
// of Ed25519 keys alone are the same bytes in every run. RSA and P-521 keys are generated once per process and
// reused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/openssl_handles.h"

namespace pfx::test {

// The password of every hostile bundle that has one, and one that opens none of them.
inline constexpr std::string_view hostile_password = "secret";
inline constexpr std::string_view wrong_password = "not the password";

// ---- DER by hand -------------------------------------------------------------------------------------------------

// One DER element: `tag`, the definite length of `content`, then `content`.
std::string der_element(unsigned char tag, std::string_view content);
std::string der_sequence(std::string_view content);
std::string der_octet_string(std::string_view content);
// A constructed context-specific element [number] (explicit tagging, as PKCS#12 uses it).
std::string der_context(int number, std::string_view content);
std::string der_integer(std::uint64_t value);
// The OBJECT IDENTIFIER OpenSSL knows as `nid`.
std::string der_object(int nid);
// A positive INTEGER of exactly `bits` bits (at least 2), odd, the bits between drawn from `seed`: a modulus or an
// exponent of the size asked, the same for the same seed. Odd, so that OpenSSL's Montgomery arithmetic takes it.
std::string der_integer_of_bits(int bits, std::uint64_t seed = 1);

// `der` (a key or certificate whose P-256 key is written with explicit parameters) with the curve's coefficient b
// changed: parameters that equal no named curve.
std::string unnamed_curve(std::string der);

// `count` bytes drawn from `seed`, the same on every system (std::mt19937_64).
std::string seeded_bytes(std::size_t count, std::uint64_t seed);

// ---- Encryption as a bundle declares it -------------------------------------------------------------------------

// How a part or a key is encrypted under the password: its scheme, the cost it declares, and the seed of its salt
// and IV.
struct Protection {
    enum class Scheme {
        pbkdf2,  // PBES2 with PBKDF2 under `prf`, `cipher` (a PBES2 cipher NID), `iterations`
        scrypt,  // PBES2 with scrypt's N, r and p, `cipher`
        pkcs12,  // a PKCS#12 (or PKCS#5 v1.5) PBE: `cipher` is the scheme's NID, `iterations`
    };
    Scheme scheme = Scheme::pbkdf2;
    int cipher = NID_aes_256_cbc;
    int prf = NID_hmacWithSHA256;
    std::int64_t iterations = 2048;
    std::uint64_t scrypt_n = 16384;
    std::uint64_t scrypt_r = 8;
    std::uint64_t scrypt_p = 1;
    std::uint64_t seed = 1;
    // False: the ciphertext is seeded bytes of the length the plaintext would have, which no password decrypts,
    // and nothing is derived to make it; a reader finds out only by deriving. For costs that would take the
    // generator as long as the reader.
    bool decryptable = true;
};

// What `protection` makes of `plain` under `password`: the AlgorithmIdentifier's DER and the ciphertext. Throws
// std::runtime_error when OpenSSL cannot make the scheme (a digest or cipher it does not have).
struct Encrypted {
    std::string algorithm;
    std::string ciphertext;
};
Encrypted encrypt(std::string_view plain, const Protection& protection, std::string_view password);

// ---- PKCS#12 pieces as DER --------------------------------------------------------------------------------------

std::string certificate_bag_der(std::string_view certificate);
// A key bag holding the PrivateKeyInfo `private_key_info` as it is, unencrypted.
std::string key_bag_der(std::string_view private_key_info);
std::string shrouded_key_bag_der(std::string_view private_key_info, const Protection& protection,
                                 std::string_view password);
// A safe-contents bag holding `bags` (SafeBags, concatenated): nesting.
std::string safe_contents_bag_der(std::string_view bags);
// A part (ContentInfo) of `bags`, as plain data or encrypted.
std::string plain_part_der(std::string_view bags);
std::string encrypted_part_der(std::string_view bags, const Protection& protection, std::string_view password);

// A bundle of `parts` (ContentInfos, concatenated), with a MAC of `mac_digest` (an OpenSSL digest name) at
// `mac_iterations` under `password`, or none where `mac_digest` is empty. Throws std::runtime_error when OpenSSL
// has no such digest.
std::string pfx_der(std::string_view parts, std::string_view password, std::string_view mac_digest = "SHA256",
                    std::int64_t mac_iterations = 2048);

// The DER of a certificate, and of a key as PrivateKeyInfo.
std::string certificate_der(X509* certificate);
std::string private_key_info_der(EVP_PKEY* key);

// A bundle as `openssl pkcs12 -export` lays it out, with `filler` (SafeBags) among its certificates: an encrypted
// part (PBES2 AES-256-CBC, 2,048 iterations) of `filler` and `certificate`, which comes first or after the filler,
// then a plain part with `key` shrouded the same way; a SHA-256 MAC of 2,048 iterations. Password hostile_password.
std::string exported_bundle(EVP_PKEY* key, X509* certificate, std::string_view filler, bool key_certificate_last);

// ---- The shapes -------------------------------------------------------------------------------------------------

// Malformed and large keys. Each bundle is one plain part with one unencrypted key bag, no certificate and no MAC:
// it needs no password. Decoding the key computes its public value, g to the private exponent mod p, which costs
// in proportion to the exponent's length and the square of p's.
// A DSA key: p of `p_bits`, q of `q_bits`, g of p_bits - 1, private exponent of `exponent_bits`. A real key's
// exponent is smaller than q; one far larger is malformed.
std::string dsa_key_bundle(int p_bits, int q_bits, int exponent_bits);
// A DH key (PKCS#3 parameters: p of `p_bits`, g = 2) with a private exponent of `exponent_bits`; a real one is
// smaller than p.
std::string dh_key_bundle(int p_bits, int exponent_bits);
// An RSA key with a modulus of `modulus_bits` and a private exponent of `exponent_bits` (the CRT values of
// half the modulus): one with an exponent longer than the modulus is malformed.
std::string rsa_key_bundle(int modulus_bits, int exponent_bits);

// An EC P-256 key (fixed for the process) written with its curve's explicit parameters (a key bag as the key
// shapes have it); without `named_curve`, one coefficient of the curve is changed, so that the parameters equal no
// named curve. The key itself is returned through `key` when given.
std::string explicit_curve_key_bundle(bool named_curve, EVP_PKEY** key = nullptr);

// A P-256 key and its certificate (exported_bundle's layout, the key's certificate last) after `certificates`
// certificates whose P-256 keys are written with explicit parameters: with `named_curve`, the parameters of
// P-256 itself, otherwise those of a curve that is not named (one coefficient changed). Such a key cannot be the
// bundle's, and decoding a point on a curve chosen for it can take a fifth of a second.
std::string explicit_curve_certificates_bundle(int certificates, bool named_curve);

// `parts` encrypted parts without a MAC, each PBES2 AES-256-CBC under PBKDF2-HMAC-SHA256 at `iterations` with a
// salt of its own. The first holds an Ed25519 key and its certificate; each further one an empty safe-contents
// bag. The first `decrypting_parts` decrypt under hostile_password; the others are undecryptable (see
// Protection::decryptable), so with 1 the second part is the first failure. No part decrypts under wrong_password.
std::string encrypted_parts_bundle(int parts, std::int64_t iterations, int decrypting_parts);

// Elements counted one by one. Each bundle has no MAC and nothing encrypted: it needs no password.
// `parts` empty plain parts in an AuthenticatedSafe written in BER: its OCTET STRING constructed, in pieces of
// 1,000 bytes.
std::string ber_parts_bundle(int parts);
// An Ed25519 key's certificate in a bag with `attributes` local key IDs, each of one value.
std::string many_attributes_bundle(int attributes);
// An Ed25519 key's certificate with `extensions` tiny (Netscape comment) extensions.
std::string many_extensions_bundle(int extensions);

// `parts` copies of one encrypted part (PBES2 AES-256-CBC under PBKDF2-HMAC-SHA256 at `iterations`, one salt for
// all) holding an empty safe-contents bag, then a part encrypted the same way with an Ed25519 key and its
// certificate; no MAC. A reader derives once per part; making it takes two derivations. Password
// hostile_password.
std::string repeated_encrypted_parts_bundle(int parts, std::int64_t iterations);

// An Ed25519 key and its certificate (the layout of exported_bundle) with a MAC of `digest` at `iterations`.
std::string mac_bundle(std::string_view digest, std::int64_t iterations);

// An Ed25519 key shrouded under `key_protection`, its certificate in a plain part, a SHA-256 MAC of 2,048
// iterations; without `with_mac`, no MAC.
std::string shrouded_key_bundle(const Protection& key_protection, bool with_mac = true);

// `certificates` EC P-521 certificates with compressed points (16 keys in turn, each certificate its own serial
// and subject), then the certificate of the bundle's P-521 key, its point compressed too: exported_bundle's layout.
// Decoding a compressed point costs a square root modulo p. The copies' signatures are made once per key and do not
// verify for the others (reading a bundle checks none).
std::string compressed_point_certificates_bundle(int certificates);

// `count` empty safe-contents bags before an Ed25519 key's certificate (exported_bundle's layout): 19 bytes each.
std::string empty_safe_contents_bundle(int count);

// `chains` safe-contents bags nested `depth` deep (the innermost empty) before an Ed25519 key's certificate.
std::string nested_safe_contents_bundle(int chains, int depth);

// `copies` of one small self-signed Ed25519 certificate, with an RSA-2048 key's certificate first or last
// (exported_bundle's layout): many certificates in few bytes, the shape bench/compare.sh measures at 100,000.
std::string repeated_certificate_bundle(int copies, bool key_certificate_last);

// `certificates` RSA-2048 certificates (16 keys in turn, each certificate its own serial and subject, issued by an
// RSA-2048 CA, about 750 bytes each in a bundle), with an RSA-2048 key's certificate first or last: the shape of
// bench's RSA bundles. As with the P-521 shape, the copies' signatures do not verify.
std::string rsa_certificates_bundle(int certificates, bool key_certificate_last);

}  // namespace pfx::test
