// What the user asked the command-line program to do.
#pragma once

#include <QString>
#include <variant>

namespace pfx::cli {

enum class Command { pem, upgrade, info };

// Where the password comes from. It is never taken from the command line itself, where other users of the
// machine can read it.
enum class PasswordSource {
    prompt,      // asked on the terminal, without echo
    stdin_line,  // the first line of standard input
    file_line,   // the first line of a file
    none,        // no password, as when the window's password field is empty
};

struct Invocation {
    Command command = Command::info;
    QString input;
    QString output;  // "-" for standard output (pem only); empty for info
    PasswordSource password_source = PasswordSource::prompt;
    QString password_file;
    bool json = false;
};

struct ShowHelp {};
struct ShowVersion {};
struct UsageError {
    QString message;
};

using ParsedCommandLine = std::variant<Invocation, ShowHelp, ShowVersion, UsageError>;

// Reads the arguments after the program name. Options may stand before or after the file arguments; "--" ends
// the options; "-" is an ordinary argument. `stdin_is_terminal` decides whether a prompt can serve as the
// default password source.
ParsedCommandLine parse_command_line(const QStringList& arguments, bool stdin_is_terminal);

// The text of --help.
QString help_text();

}  // namespace pfx::cli
