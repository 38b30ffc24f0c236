#include "crypto/crypto_providers.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <system_error>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "crypto/openssl_error.h"
#include "crypto/openssl_handles.h"

#ifdef _WIN32
#include <windows.h>

#include <memory>
#include <type_traits>

#include <openssl/core.h>
#endif

namespace pfx {

namespace {

struct LoadedProviders {
    ProviderPtr default_provider;
    ProviderPtr legacy_provider;
};

// The folder of the running program, or an empty path where the system cannot say.
std::filesystem::path executable_folder()
{
#ifdef _WIN32
    wchar_t buffer[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    if (length == 0 || length == std::size(buffer))
        return {};
    return std::filesystem::path(std::wstring(buffer, length)).parent_path();
#else
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : program.parent_path();
#endif
}

#ifdef _WIN32
struct ModuleFreer {
    void operator()(HMODULE module) const noexcept { ::FreeLibrary(module); }
};
using ModulePtr = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFreer>;

// OpenSSL opens a provider module with LoadLibraryA, which takes the path in the ANSI code page: a folder named
// outside it (or outside ASCII, given UTF-8) would not load. So the module beside the program is loaded here by
// its UTF-16 path and handed to OpenSSL as a built-in provider.
ProviderPtr load_legacy_from(const std::filesystem::path& folder)
{
    ModulePtr module(::LoadLibraryExW((folder / L"legacy.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    if (!module)
        return nullptr;
    const auto init = reinterpret_cast<OSSL_provider_init_fn*>(
        reinterpret_cast<void*>(::GetProcAddress(module.get(), "OSSL_provider_init")));
    if (init == nullptr || OSSL_PROVIDER_add_builtin(nullptr, "legacy", init) != 1)
        return nullptr;
    // OpenSSL holds the module's entry point from here on, so the module is never unloaded.
    module.release();
    return ProviderPtr(OSSL_PROVIDER_load(nullptr, "legacy"));
}
#else
ProviderPtr load_legacy_from(const std::filesystem::path& folder)
{
    ProviderPtr legacy;
    if (OSSL_PROVIDER_set_default_search_path(nullptr, folder.c_str()) == 1) {
        legacy.reset(OSSL_PROVIDER_load(nullptr, "legacy"));
        OSSL_PROVIDER_set_default_search_path(nullptr, nullptr);
    }
    return legacy;
}
#endif

// A program copied out together with an "ossl-modules" folder (as on Windows, where OpenSSL is shipped beside
// the program) takes its legacy provider from there; otherwise from OpenSSL's own location, which the
// OPENSSL_MODULES environment variable can change.
ProviderPtr load_legacy()
{
    const std::filesystem::path beside = executable_folder() / "ossl-modules";
    std::error_code error;
    if (!beside.parent_path().empty() && std::filesystem::is_directory(beside, error)) {
        if (ProviderPtr legacy = load_legacy_from(beside))
            return legacy;
    }
    return ProviderPtr(OSSL_PROVIDER_load(nullptr, "legacy"));
}

LoadedProviders load_both()
{
    LoadedProviders providers;
    providers.default_provider.reset(OSSL_PROVIDER_load(nullptr, "default"));
    providers.legacy_provider = load_legacy();
    // A missing legacy module is not an error: modern bundles still open, and the load step's message names the
    // legacy provider when an old cipher is refused.
    ERR_clear_error();
    return providers;
}

// A library context with one provider loaded into it: "null" keeps OpenSSL from loading the default provider
// into the context on first use, so that it holds no algorithms at all.
struct ThreadContext {
    explicit ThreadContext(const char* provider)
        : context(OSSL_LIB_CTX_new()), loaded(context ? OSSL_PROVIDER_load(context.get(), provider) : nullptr)
    {}
    LibraryContextPtr context;
    ProviderPtr loaded;
};

// Library contexts of one kind, one leased to each thread that asks. OpenSSL 3.0 takes a library context's locks
// in every key-decoder search (inside every certificate's decoding and every key's), some of them for writing,
// and threads decoding side by side in one shared context spent most of their time waiting for each other
// there. A thread that ends gives its context back for the next thread, so there are never more contexts of a
// kind than threads that used them at once. No context is ever freed: what was decoded in one keeps a pointer to
// it, and may outlive the thread that decoded it.
//
// The slots are taken and given back with atomic operations alone, as a thread ends. Past the last slot a thread
// gets none, and OpenSSL's default context serves it as it serves every thread without a context.
class ThreadContexts {
public:
    // With `first_is_default`, the first slot is OpenSSL's default context itself: a process that uses the kind on
    // one thread at a time (a pem of a small bundle) builds no second set of decoders for it.
    ThreadContexts(const char* provider, bool first_is_default)
        : provider_(provider), first_is_default_(first_is_default)
    {}

    // The index of the slot the calling thread now holds, or -1.
    int lease()
    {
        for (int index = 0; index < slot_count; ++index) {
            bool expected = false;
            if (slots_[index].taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
                if (index == 0 && first_is_default_)
                    return index;
                Slot& slot = slots_[index];
                // Made by the first thread to hold the slot, and kept for those after it; what failed leaves
                // nothing on the error queue of the work that asked.
                const ErrorMark mark;
                if (!slot.made)
                    slot.made = std::make_unique<ThreadContext>(provider_);
                if (!slot.made->context || !slot.made->loaded) {
                    slot.made.reset();
                    slot.taken.store(false, std::memory_order_release);
                    return -1;
                }
                return index;
            }
        }
        return -1;
    }

    OSSL_LIB_CTX* context(int index) const
    {
        return index == 0 && first_is_default_ ? nullptr : slots_[index].made->context.get();
    }

    void give_back(int index) { slots_[index].taken.store(false, std::memory_order_release); }

private:
    // Far more than the threads the process runs at once: the pool's, the window's worker, a few of the tests'.
    static constexpr int slot_count = 512;
    struct Slot {
        std::atomic<bool> taken = false;
        std::unique_ptr<ThreadContext> made;  // written only by the thread that holds the slot
    };

    const char* const provider_;
    const bool first_is_default_;
    Slot slots_[slot_count];
};

// A thread's lease on a context of `contexts`, given back when the thread ends. Not on Windows: MinGW runs a
// thread_local object's destructor after the thread's storage for it has been freed (the lease read there
// wrote into the heap at random), so there the lease has none and a thread's context stays its own; threads
// past the slots' number decode in the default context.
class ThreadLease {
public:
    explicit ThreadLease(ThreadContexts& contexts) : contexts_(contexts) {}
    ThreadLease(const ThreadLease&) = delete;
    ThreadLease& operator=(const ThreadLease&) = delete;
#ifndef _WIN32
    ~ThreadLease()
    {
        if (slot_ >= 0)
            contexts_.give_back(slot_);
    }
#endif

    // Null where the thread could get none: OpenSSL's functions then take the default context.
    OSSL_LIB_CTX* context()
    {
        if (slot_ < 0 && !tried_) {
            tried_ = true;
            slot_ = contexts_.lease();
        }
        return slot_ >= 0 ? contexts_.context(slot_) : nullptr;
    }

private:
    ThreadContexts& contexts_;
    int slot_ = -1;
    bool tried_ = false;
};
#ifdef _WIN32
static_assert(std::is_trivially_destructible_v<ThreadLease>, "no destructor may run for a lease on Windows");
#endif

// Never destroyed: threads still running at exit (the work pool's among them) give their contexts back as they
// end, whatever the order of static destruction.
ThreadContexts& carrying_contexts()
{
    static ThreadContexts* const contexts = new ThreadContexts("null", false);
    return *contexts;
}

ThreadContexts& key_contexts()
{
    static ThreadContexts* const contexts = new ThreadContexts("default", true);
    return *contexts;
}

}  // namespace

OSSL_LIB_CTX* carrying_context()
{
    thread_local ThreadLease lease(carrying_contexts());
    return lease.context();
}

OSSL_LIB_CTX* key_context()
{
    thread_local ThreadLease lease(key_contexts());
    return lease.context();
}

bool load_crypto_providers()
{
    // Kept for the life of the process; the handles are released at exit.
    static const LoadedProviders providers = load_both();
    return providers.legacy_provider != nullptr;
}

void fetch_ahead(const char* digest, const char* kdf, const char* cipher)
{
    const ErrorMark mark;
    if (digest != nullptr && *digest != '\0')
        EVP_MD_free(EVP_MD_fetch(nullptr, digest, nullptr));
    EVP_MAC_free(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (kdf != nullptr)
        EVP_KDF_free(EVP_KDF_fetch(nullptr, kdf, nullptr));
    if (cipher != nullptr && *cipher != '\0')
        EVP_CIPHER_free(EVP_CIPHER_fetch(nullptr, cipher, nullptr));
}

}  // namespace pfx
