#include "core/crypto_providers.h"

#include <openssl/err.h>

#include "core/openssl_handles.h"

namespace pfx {

namespace {

struct LoadedProviders {
    ProviderPtr default_provider;
    ProviderPtr legacy_provider;
};

LoadedProviders load_both()
{
    LoadedProviders providers;
    providers.default_provider.reset(OSSL_PROVIDER_load(nullptr, "default"));
    providers.legacy_provider.reset(OSSL_PROVIDER_load(nullptr, "legacy"));
    // A missing legacy module is not an error: modern bundles still open, and the load step's message names the
    // legacy provider when an old cipher is refused.
    ERR_clear_error();
    return providers;
}

}  // namespace

bool load_crypto_providers()
{
    // Kept for the life of the process; the handles are released at exit.
    static const LoadedProviders providers = load_both();
    return providers.legacy_provider != nullptr;
}

}  // namespace pfx
