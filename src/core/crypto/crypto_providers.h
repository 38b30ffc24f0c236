// Making OpenSSL's algorithms available, including the legacy ones old bundles need.
#pragma once

#include <openssl/types.h>

namespace pfx {

// Loads OpenSSL's "default" provider and, where it is installed, its "legacy" provider (RC2, RC4, DES and the
// other ciphers of old PKCS#12 exports) into the default library context. Loading any provider explicitly
// switches off the automatic loading of "default", so both are loaded. Runs once per process; later calls
// return at once. Returns whether the legacy provider is active.
bool load_crypto_providers();

// A library context with no algorithms at all, for decoding certificates that are only carried along. Decoding a
// certificate in OpenSSL 3.0 also decodes its public key, through a search of every key decoder that costs far
// more than the rest of the certificate; in this context that search finds nothing at once. The ASN.1 is
// decoded and checked exactly as in the default context, and the certificate encodes to the same bytes, but its
// public key is not available and digests must be computed from its encoding (see certificate_digest). Each
// thread gets a context of its own, which outlives the thread: certificates decoded side by side do not contend
// for one context's locks, and a certificate may be used on any thread.
[[nodiscard]] OSSL_LIB_CTX* carrying_context();

// A library context with OpenSSL's default provider, of the calling thread's own like carrying_context(), for
// decoding private keys and the certificates compared with them. What is decoded there works with objects of the
// default context as with its own (OpenSSL compares and converts keys across contexts). Null for the default
// context itself: it serves one thread at a time as one of these contexts, and any thread where no context could
// be made.
[[nodiscard]] OSSL_LIB_CTX* key_context();

// Fetches a digest, HMAC, a KDF and a cipher into the default context's cache, on the calling thread, before
// threads that use them start. OpenSSL 3.0 has had races where threads fetch an algorithm for the first time at
// once; fetched from the cache, they do not meet. Names OpenSSL does not know (or null ones) are passed over,
// leaving nothing on the error queue: the work itself reports them.
void fetch_ahead(const char* digest, const char* kdf, const char* cipher);

}  // namespace pfx
