#include "password.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include <openssl/crypto.h>

#include "console.h"
#include "files/file_io.h"
#include "printable.h"

namespace pfx::cli {

namespace {

// Room for the longest password, its CR LF, and one byte more that shows that the line goes on.
constexpr std::size_t capacity = longest_password + 3;

// A fixed buffer for the bytes read, wiped before it goes.
class LineBuffer {
public:
    LineBuffer() = default;
    ~LineBuffer() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    std::span<char> all() { return bytes_; }
    std::span<unsigned char> all_unsigned() { return {reinterpret_cast<unsigned char*>(bytes_.data()), bytes_.size()}; }

    // The first line of the first `length` bytes as a password, without its line end. `source` names where the
    // bytes came from, for messages. A password is never cut: one that OpenSSL would cut (at a NUL byte) or that
    // holds bytes the user did not type (a byte-order mark, UTF-16) is refused, saying why.
    std::optional<SecretBytes> first_line(std::size_t length, const std::string& source) const
    {
        std::string_view read(bytes_.data(), length);
        if (read.starts_with("\xFF\xFE") || read.starts_with("\xFE\xFF")) {
            throw PasswordUnavailable(source +
                                      " is UTF-16 (it starts with a UTF-16 byte-order mark); save it as UTF-8");
        }
        if (read.starts_with("\xEF\xBB\xBF")) {
            throw PasswordUnavailable(source +
                                      " starts with a UTF-8 byte-order mark, which would become part of the password; "
                                      "save it without one");
        }
        const std::size_t end = read.find('\n');
        if (end == std::string_view::npos && length == bytes_.size())
            throw too_long();
        std::string_view line = read.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.size() > longest_password)
            throw too_long();
        if (line.find('\0') != std::string_view::npos) {
            if (looks_like_utf16(line))
                throw PasswordUnavailable(source + " looks like UTF-16 (every other byte is zero); save it as UTF-8");
            throw PasswordUnavailable(source +
                                      " holds a NUL byte in the password; OpenSSL would take the password to end "
                                      "there, so it is refused rather than cut");
        }
        if (line.empty())
            return std::nullopt;
        return SecretBytes(line);
    }

    // The value of the environment variable `name` as a password: all of it, which may not hold a line end (it
    // would be cut nowhere else). An empty value is no password, as an empty line is.
    std::optional<SecretBytes> environment_value(const std::filesystem::path& name)
    {
        const std::string source = "the environment variable " + printable(path_text(name));
#ifdef _WIN32
        const wchar_t* wide = ::_wgetenv(name.c_str());
        if (wide == nullptr)
            throw PasswordUnavailable(source + " is not set");
        // UTF-16 as UTF-8, as a password typed at the console is taken.
        std::string utf8 = path_text(std::filesystem::path(wide));
        const std::string_view value = utf8;
#else
        const char* set = std::getenv(name.c_str());
        if (set == nullptr)
            throw PasswordUnavailable(source + " is not set");
        const std::string_view value = set;
#endif
        if (value.size() > longest_password) {
#ifdef _WIN32
            OPENSSL_cleanse(utf8.data(), utf8.size());
#endif
            throw too_long();
        }
        std::copy(value.begin(), value.end(), bytes_.begin());
#ifdef _WIN32
        OPENSSL_cleanse(utf8.data(), utf8.size());
#endif
        if (std::string_view(bytes_.data(), value.size()).find_first_of("\r\n") != std::string_view::npos)
            throw PasswordUnavailable(source + " holds a line end, which would become part of the password");
        // A NUL cannot be in a variable's value; the other checks are the lines'.
        bytes_[value.size()] = '\n';
        return first_line(value.size() + 1, source);
    }

private:
    // UTF-16 text of ASCII characters has a zero in every other byte: the odd ones (little-endian) or the even ones
    // (big-endian), the line feed's partner included.
    static bool looks_like_utf16(std::string_view line)
    {
        if (line.size() < 2)
            return false;
        bool odd_zero = true;
        bool even_zero = true;
        for (std::size_t index = 0; index < line.size(); ++index)
            if (line[index] != '\0')
                (index % 2 == 0 ? even_zero : odd_zero) = false;
        return odd_zero != even_zero;
    }

    static PasswordUnavailable too_long()
    {
        return PasswordUnavailable("the password is longer than " + std::to_string(longest_password) +
                                   " bytes; reading stopped there");
    }

    std::array<char, capacity> bytes_{};
};

}  // namespace

std::optional<SecretBytes> read_password(PasswordSource source, const std::filesystem::path& password_file,
                                         std::string_view prompt)
{
    LineBuffer buffer;
    try {
        switch (source) {
        case PasswordSource::none: return std::nullopt;
        case PasswordSource::stdin_line: return buffer.first_line(read_stdin_line(buffer.all()), "standard input");
        case PasswordSource::prompt:
            return buffer.first_line(read_hidden_line(prompt, buffer.all()), "the password typed");
        case PasswordSource::file_line:
            return buffer.first_line(read_file_start(password_file, buffer.all_unsigned()),
                                     "the password file " + quoted_path(password_file));
        case PasswordSource::descriptor_line: {
#ifdef _WIN32
            throw PasswordUnavailable("--password-fd is not available on Windows");
#else
            // The parser took only digits that fit an int.
            const int descriptor = std::stoi(password_file.native());
            return buffer.first_line(read_descriptor_line(descriptor, buffer.all()),
                                     "file descriptor " + std::to_string(descriptor));
#endif
        }
        case PasswordSource::environment: return buffer.environment_value(password_file);
        }
    } catch (const ConsoleError& failure) {
        throw PasswordUnavailable(failure.what());
    } catch (const FileError& failure) {
        throw PasswordUnavailable("could not read the password file " + quoted_path(password_file) + ": " +
                                  failure.reason());
    }
    return std::nullopt;
}

std::optional<SecretBytes> read_new_password(PasswordSource source, const std::filesystem::path& password_file)
{
    std::optional<SecretBytes> password = read_password(source, password_file, "New password: ");
    if (source != PasswordSource::prompt)
        return password;
    const std::optional<SecretBytes> again = read_password(source, password_file, "Repeat the new password: ");
    const std::string_view first = password ? password->view() : std::string_view();
    const std::string_view second = again ? again->view() : std::string_view();
    if (first.size() != second.size() || CRYPTO_memcmp(first.data(), second.data(), first.size()) != 0)
        throw PasswordUnavailable("the two new passwords are not the same; nothing was written");
    return password;
}

}  // namespace pfx::cli
