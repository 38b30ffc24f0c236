// A byte buffer for secrets (passwords, unencrypted keys) that is wiped before its memory is released.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

namespace pfx {

// Holds secret bytes and overwrites them with OPENSSL_cleanse when destroyed or reassigned. Move-only, so that
// no unnoticed copy outlives the wipe. data() is always followed by a NUL byte, so that a password can be
// handed to OpenSSL calls that take a C string.
class SecretBytes {
public:
    SecretBytes() { bytes_.push_back('\0'); }
    explicit SecretBytes(std::string_view text)
    {
        bytes_.reserve(text.size() + 1);
        bytes_.assign(text.begin(), text.end());
        bytes_.push_back('\0');
    }
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.assign(1, '\0'); }
    SecretBytes& operator=(SecretBytes&& other) noexcept
    {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
            other.bytes_.assign(1, '\0');
        }
        return *this;
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { wipe(); }

    // `size` zero bytes, to be written through writable(): a secret built in place is never copied.
    [[nodiscard]] static SecretBytes of_size(std::size_t size)
    {
        SecretBytes made;
        made.bytes_.assign(size + 1, '\0');
        return made;
    }

    // Takes `bytes` over without copying them when they have room for one more byte; otherwise they are copied
    // into a buffer that has, and wiped where they were. Either way they are wiped when this goes.
    [[nodiscard]] static SecretBytes adopt(std::vector<unsigned char>&& bytes)
    {
        SecretBytes made;
        if (bytes.capacity() > bytes.size()) {
            made.bytes_ = std::move(bytes);
            made.bytes_.push_back('\0');
        } else {
            made.bytes_.reserve(bytes.size() + 1);
            made.bytes_.assign(bytes.begin(), bytes.end());
            made.bytes_.push_back('\0');
            OPENSSL_cleanse(bytes.data(), bytes.size());
            std::vector<unsigned char>().swap(bytes);
        }
        return made;
    }
    // A copy of `bytes`, wiped when this goes.
    [[nodiscard]] static SecretBytes copy_of(std::span<const unsigned char> bytes)
    {
        SecretBytes made;
        made.bytes_.reserve(bytes.size() + 1);
        made.bytes_.assign(bytes.begin(), bytes.end());
        made.bytes_.push_back('\0');
        return made;
    }
    std::span<char> writable() { return {reinterpret_cast<char*>(bytes_.data()), size()}; }
    std::span<unsigned char> writable_bytes() { return {bytes_.data(), size()}; }

    const char* data() const { return reinterpret_cast<const char*>(bytes_.data()); }
    std::size_t size() const { return bytes_.size() - 1; }
    bool empty() const { return size() == 0; }
    std::string_view view() const { return {data(), size()}; }
    std::span<const unsigned char> bytes() const { return {bytes_.data(), size()}; }

private:
    void wipe() noexcept
    {
        if (!bytes_.empty())
            OPENSSL_cleanse(bytes_.data(), bytes_.size());
    }

    std::vector<unsigned char> bytes_;
};

}  // namespace pfx
