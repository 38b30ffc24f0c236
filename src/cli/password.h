// Getting the password from where the user said it is.
#pragma once

#include <optional>
#include <stdexcept>

#include "cli/command_line.h"
#include "core/secret_bytes.h"

namespace pfx::cli {

class PasswordError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether standard input is an interactive terminal.
bool stdin_is_terminal();

// Reads the password from `source`: one line, with one trailing line feed removed and nothing else. An empty
// line gives no password at all, as the window's empty password field does. Throws PasswordError when the
// source cannot be read or the line is longer than a password can be.
std::optional<SecretBytes> read_password(PasswordSource source, const QString& password_file);

}  // namespace pfx::cli
