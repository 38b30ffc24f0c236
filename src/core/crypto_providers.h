// Making OpenSSL's algorithms available, including the legacy ones old bundles need.
#pragma once

namespace pfx {

// Loads OpenSSL's "default" provider and, where it is installed, its "legacy" provider (RC2, RC4, DES and the
// other ciphers of old PKCS#12 exports) into the default library context. Loading any provider explicitly
// switches off the automatic loading of "default", so both are loaded. Runs once per process; later calls
// return at once. Returns whether the legacy provider is active.
bool load_crypto_providers();

}  // namespace pfx
