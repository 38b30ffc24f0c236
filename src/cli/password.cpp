#include "cli/password.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <QFile>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace pfx::cli {

namespace {

constexpr std::size_t longest_password = 4095;

#ifdef _WIN32
int read_byte(int fd, char* byte) { return _read(fd, byte, 1); }
#else
int read_byte(int fd, char* byte)
{
    ssize_t got = 0;
    do {
        got = ::read(fd, byte, 1);
    } while (got < 0 && errno == EINTR);
    return static_cast<int>(got);
}
#endif

// Reads up to the first line feed, byte by byte so that nothing past the line is consumed and no library buffer
// keeps a copy. The bytes live in one fixed buffer that is wiped before it goes.
std::optional<SecretBytes> read_line(int fd)
{
    std::array<char, longest_password + 1> buffer{};
    std::size_t length = 0;
    bool too_long = false;
    for (;;) {
        char byte = 0;
        const int got = read_byte(fd, &byte);
        if (got < 0) {
            OPENSSL_cleanse(buffer.data(), buffer.size());
            throw PasswordError(std::string("could not read the password: ") + std::strerror(errno));
        }
        if (got == 0 || byte == '\n')
            break;
        if (length == longest_password)
            too_long = true;
        else
            buffer[length++] = byte;
    }
    std::optional<SecretBytes> password;
    if (!too_long && length > 0)
        password.emplace(std::string_view(buffer.data(), length));
    OPENSSL_cleanse(buffer.data(), buffer.size());
    if (too_long)
        throw PasswordError("the password is longer than " + std::to_string(longest_password) + " bytes");
    return password;
}

// Switches the terminal's echo off for the lifetime of the guard.
class EchoOff {
public:
    EchoOff()
    {
#ifdef _WIN32
        handle_ = GetStdHandle(STD_INPUT_HANDLE);
        active_ = GetConsoleMode(handle_, &saved_) != 0 && SetConsoleMode(handle_, saved_ & ~ENABLE_ECHO_INPUT) != 0;
#else
        active_ = ::tcgetattr(STDIN_FILENO, &saved_) == 0;
        if (active_) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
        }
#endif
    }
    ~EchoOff()
    {
        if (!active_)
            return;
#ifdef _WIN32
        SetConsoleMode(handle_, saved_);
#else
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
#endif
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    bool active_ = false;
#ifdef _WIN32
    HANDLE handle_ = nullptr;
    DWORD saved_ = 0;
#else
    termios saved_{};
#endif
};

}  // namespace

bool stdin_is_terminal()
{
#ifdef _WIN32
    return _isatty(_fileno(stdin)) != 0;
#else
    return ::isatty(STDIN_FILENO) == 1;
#endif
}

std::optional<SecretBytes> read_password(PasswordSource source, const QString& password_file)
{
    switch (source) {
    case PasswordSource::none:
        return std::nullopt;
    case PasswordSource::stdin_line:
        return read_line(0);
    case PasswordSource::prompt: {
        std::fputs("Password: ", stderr);
        std::fflush(stderr);
        std::optional<SecretBytes> password;
        {
            const EchoOff echo_off;
            password = read_line(0);
        }
        std::fputs("\n", stderr);
        return password;
    }
    case PasswordSource::file_line: {
        QFile file(password_file);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            throw PasswordError(QString("could not read the password file \"%1\": %2")
                                    .arg(password_file, file.errorString())
                                    .toStdString());
        return read_line(file.handle());
    }
    }
    return std::nullopt;
}

}  // namespace pfx::cli
