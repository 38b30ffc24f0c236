// Getting the password from where the user said it is.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "command_line.h"
#include "crypto/secret_bytes.h"

namespace pfx::cli {

// The password could not be had (a file that cannot be read, a line too long). what() is the message to show.
class PasswordUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The longest password taken, in bytes. Reading stops here: a source that goes on past it (a file of zeros, an
// endless pipe) is refused, never read to its end.
inline constexpr std::size_t longest_password = 4095;

// Reads the password from `source`: the first line, without its line end (LF or CRLF), and nothing else; at the
// prompt, `prompt` is shown first. An empty line gives no password at all, as the window's empty password field
// does. Throws PasswordUnavailable when the source cannot be read or the line is longer than longest_password.
std::optional<SecretBytes> read_password(PasswordSource source, const std::filesystem::path& password_file,
                                         std::string_view prompt = "Password: ");

// Reads the password of a new file from `source` as read_password does; at the prompt it is asked for twice,
// "New password: " and "Repeat the new password: ", and both must be the same (PasswordUnavailable otherwise).
std::optional<SecretBytes> read_new_password(PasswordSource source, const std::filesystem::path& password_file);

}  // namespace pfx::cli
