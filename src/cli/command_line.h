// What the user asked the command-line program to do, read from the declarations of its commands and options. The
// same declarations give the parser, the check that an option goes with the command, the usage errors and the
// help, so that none of them can disagree with another.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audit/targets.h"

namespace pfx::cli {

// One command-line argument as the system handed it over: bytes on POSIX, UTF-16 on Windows, so that any file
// name the system accepts arrives intact.
using Argument = std::filesystem::path::string_type;

// Where a password comes from. It is never taken from the command line itself, where other users of the machine
// can read it.
enum class PasswordSource {
    prompt,           // asked on the terminal, without echo
    stdin_line,       // the first line of standard input
    file_line,        // the first line of a file
    none,             // no password, as when the window's password field is empty
    descriptor_line,  // the first line read from an open file descriptor (POSIX)
    environment,      // the value of an environment variable
};

// A password's source, and what names it where the source needs a name.
struct PasswordOrigin {
    PasswordSource source = PasswordSource::prompt;
    // file_line: the file; descriptor_line: the descriptor's number, as given; environment: the variable's name.
    std::filesystem::path file = {};

    bool operator==(const PasswordOrigin&) const = default;
};

// What each command was asked to do, one struct per command. `max_seconds` is the most seconds of work the user
// allows a step (opening a bundle, protecting a new one), as estimated before it starts; none leaves the bound to
// the program's own limits.

// pem INPUT OUTPUT
struct PemInvocation {
    std::filesystem::path input = {};
    std::optional<std::filesystem::path> output = {};  // none: standard output (OUTPUT "-")
    PasswordOrigin password = {};
    std::optional<std::int64_t> max_seconds = {};

    bool operator==(const PemInvocation&) const = default;
};

// upgrade INPUT OUTPUT
struct UpgradeInvocation {
    std::filesystem::path input = {};
    std::filesystem::path output = {};
    PasswordOrigin password = {};                     // the input's
    std::optional<PasswordOrigin> new_password = {};  // the new file's; none: the input's password protects it
    bool compatible = false;                          // compatible_protection rather than strongest_protection
    std::optional<audit::Target> target = {};         // written for it (--compatible: windows-legacy)
    std::optional<Argument> name = {};                // the key's friendly name; none: the input's
    bool drop_attributes = false;                     // leave out Windows' key-provider attributes
    std::optional<std::int64_t> max_seconds = {};

    bool operator==(const UpgradeInvocation&) const = default;
};

// info INPUT
struct InfoInvocation {
    std::filesystem::path input = {};
    PasswordOrigin password = {};
    bool json = false;
    std::vector<audit::Target> targets = {};  // judged for import there, in order; each once
    std::optional<std::int64_t> max_seconds = {};

    bool operator==(const InfoInvocation&) const = default;
};

// The files split writes, as a server's configuration names them.
enum class SplitLayout {
    certbot,     // privkey.pem, cert.pem, chain.pem, fullchain.pem
    nginx,       // fullchain.pem, privkey.pem
    apache,      // as certbot: cert.pem and chain.pem before Apache 2.4.8, fullchain.pem from it on
    haproxy,     // one file: certificate, chain, key
    kubernetes,  // tls.crt (certificate and chain), tls.key
    aws_acm,     // certificate.pem, certificate_chain.pem, private_key.pem
};

// The name --layout gives `layout`.
std::string_view layout_name(SplitLayout layout);

// split INPUT FOLDER
struct SplitInvocation {
    std::filesystem::path input = {};
    std::filesystem::path folder = {};
    PasswordOrigin password = {};
    SplitLayout layout = SplitLayout::certbot;
    bool with_root = false;  // the self-signed root in the chain files too
    std::optional<std::int64_t> max_seconds = {};

    bool operator==(const SplitInvocation&) const = default;
};

// pack OUTPUT INPUT...
struct PackInvocation {
    std::filesystem::path output = {};
    std::vector<std::filesystem::path> inputs = {};  // the PEM files, in order
    PasswordOrigin new_bundle_password = {};         // at the prompt it is asked for twice
    std::filesystem::path key_password_file = {};    // the encrypted key's password; empty: asked for when needed
    bool compatible = false;
    std::optional<audit::Target> target = {};  // written for it (--compatible: windows-legacy)
    std::optional<Argument> name = {};         // the key's friendly name; none: "friendlyname"
    std::optional<std::int64_t> max_seconds = {};

    bool operator==(const PackInvocation&) const = default;
};

// audit PATH...
struct AuditInvocation {
    std::vector<std::filesystem::path> paths = {};  // files and folders, in order
    std::vector<PasswordOrigin> passwords = {};     // tried in order; none: what the structure shows
    bool json = false;                              // JSON Lines, one object per bundle
    bool follow_links = false;                      // follow symbolic links out of the folders named
    std::int64_t expiring_within_days = 30;
    std::vector<audit::Target> targets = {};  // judged for import there, in order; each once
    std::optional<std::int64_t> max_seconds = {};

    bool operator==(const AuditInvocation&) const = default;
};

// upgrade --in-place PATH...
struct UpgradeInPlaceInvocation {
    std::vector<std::filesystem::path> files = {};    // files and folders, in order
    std::vector<PasswordOrigin> passwords = {};       // tried in order; none: asked for on the terminal
    std::optional<PasswordOrigin> new_password = {};  // every new file's; none: each keeps its own password
    bool compatible = false;
    std::optional<audit::Target> target = {};    // written for it (--compatible: windows-legacy)
    bool only_weak = false;                      // only bundles whose protection is weak (not ready for target)
    std::optional<Argument> backup_suffix = {};  // none: ".bak"
    bool no_backup = false;
    bool drop_attributes = false;  // leave out Windows' key-provider attributes
    bool dry_run = false;          // say what would be upgraded; write nothing
    std::optional<std::int64_t> max_seconds = {};

    bool operator==(const UpgradeInPlaceInvocation&) const = default;
};

using Invocation = std::variant<PemInvocation, UpgradeInvocation, InfoInvocation, SplitInvocation, PackInvocation,
                                AuditInvocation, UpgradeInPlaceInvocation>;

struct ShowHelp {
    std::string command;  // the command named before --help, whose help it is; empty for the program's
};
struct ShowVersion {};
struct UsageError {
    std::string message;  // UTF-8, every argument quoted in it escaped
};

using ParsedCommandLine = std::variant<Invocation, ShowHelp, ShowVersion, UsageError>;

// What the command line asks of the program whatever the command: options that go with every command.
struct ProgramOptions {
    bool quiet = false;  // --quiet: only errors on standard error

    bool operator==(const ProgramOptions&) const = default;
};

// Reads the arguments after the program name. Options may stand before or after the file arguments; "--" ends
// the options; "-" is an ordinary argument (as the input bundle: standard input). `stdin_is_terminal` decides
// whether a password can be asked for. The options that go with every command are stored in `program`, if given.
ParsedCommandLine parse_command_line(std::span<const Argument> arguments, bool stdin_is_terminal,
                                     ProgramOptions* program = nullptr);

// The text of --help: the program's, or one command's when `command` names one.
std::string help_text(std::string_view command = {});

// The declarations the parser and the help are made of; they are made in command_line.cpp. Adding an option is one
// OptionDeclaration, listed in the declared options, and its use by each command that takes it, with the field of
// the command's struct that keeps it. Adding a command is one CommandDeclaration, its struct in Invocation and its
// run() (command.h).

// What an option's value is; options without one are switches.
enum class ValueKind {
    none,
    file,        // a file name, not empty
    seconds,     // a whole number of seconds, 0 or more
    days,        // a whole number of days, 0 or more
    suffix,      // text added to a file name, not empty
    layout,      // one of the names layout_name gives
    name,        // a friendly name, not empty
    descriptor,  // an open file descriptor's number, 0 or more
    variable,    // the name of an environment variable, not empty
    targets,     // import targets by the names target_name gives, separated by commas
};

// Options of which one at most is given, because they answer the same question: where a password comes from.
struct OptionChoice {
    std::string_view subject;       // what is chosen, for messages: "the password"
    bool default_asks_on_terminal;  // with none of them given, it is asked for on the terminal
    std::string note;               // for the help, after the choice's options; may be empty
};

// The parts of the help that options are listed in.
enum class HelpSection { passwords, other };

// What an option asks of the program itself rather than of a command: it ends the reading of the command line.
enum class Answer { none, help, version };

struct OptionDeclaration {
    std::string_view name;             // "--password-file"
    std::string_view short_name = {};  // "-h", or empty
    ValueKind value = ValueKind::none;
    std::string help = {};  // one paragraph, without the commands it goes with (the help adds them)
    HelpSection section = HelpSection::other;
    const OptionChoice* choice = nullptr;
    PasswordSource source = PasswordSource::prompt;  // for a password's choice: the source the option names
    bool asks_on_terminal = false;                   // the value is asked for on the terminal
    Answer answer = Answer::none;                    // --help and --version, which go with any command or none
    bool every_command = false;                      // goes with every command; stored in ProgramOptions
    void (*store_program)(ProgramOptions& program) = nullptr;  // every_command: how it is stored
};

// An option as the user gave it.
struct GivenOption {
    const OptionDeclaration* option = nullptr;
    Argument value = {};       // ValueKind::file, suffix, name, descriptor and variable: the text as given
    std::int64_t seconds = 0;  // ValueKind::seconds: the number given
    std::int64_t days = 0;     // ValueKind::days: the number given
    SplitLayout layout = SplitLayout::certbot;  // ValueKind::layout: the layout named
    std::vector<audit::Target> targets = {};    // ValueKind::targets: the targets named, in order, each once
};

// What an argument that is not an option stands for.
enum class ArgumentKind {
    input,             // a file read
    output,            // a file written; "-" is refused
    output_or_stdout,  // a file written, or standard output for "-"
    folder,            // a folder files are written into; "-" is refused
    inputs,            // one or more files read; the last argument
};

struct ArgumentDeclaration {
    std::string_view name;  // as the help shows it: "INPUT"
    ArgumentKind kind;
    void (*store)(Invocation& invocation, const Argument& argument);  // into the command's struct
};

// An option a command takes, and where the command keeps it.
struct OptionUse {
    const OptionDeclaration* option;
    void (*store)(Invocation& invocation, const GivenOption& given);
    // The command keeps every option of the option's choice that is given, in order (audit's passwords), rather
    // than one of them.
    bool keeps_every_choice = false;
};

// An option a command does not take, refused with a reason of the command's own rather than the usual list of
// the commands it goes with.
struct OptionRefusal {
    const OptionDeclaration* option;
    std::string_view reason;
};

// An example of the command for the help: its arguments, and the file standard input comes from, if any.
struct Example {
    std::string_view arguments;
    std::string_view stdin_from = {};
};

// A choice whose options a command may leave out without the default, with what it does then, for its help.
struct ChoiceDefault {
    const OptionChoice* choice;
    bool asks_on_terminal;  // in place of the choice's default_asks_on_terminal
    std::string note;       // in place of the choice's note
};

struct CommandDeclaration {
    std::string_view name;
    // For a second form of a command, the switch that chooses it ("upgrade --in-place"); null for the first.
    const OptionDeclaration* form = nullptr;
    std::string help = {};  // what it does, one paragraph
    std::vector<ArgumentDeclaration> arguments = {};
    std::string_view arguments_in_words = {};  // for the usage error: "'pem' takes an input and an output file"
    std::vector<OptionUse> options = {};       // every option it takes but --help and --version
    std::vector<OptionRefusal> refusals = {};
    std::vector<ChoiceDefault> defaults = {};  // the command's own defaults of choices, where they differ
    std::vector<Example> examples = {};
    Invocation blank = {};  // the command's struct before the arguments are stored in it

    // The use of `option` by this command, or null when it does not take it.
    const OptionUse* use_of(const OptionDeclaration& option) const;
    // The command's own default of `choice`, or null where it keeps the choice's.
    const ChoiceDefault* default_of(const OptionChoice& choice) const;
    // The command as the user names it: "upgrade", "upgrade --in-place".
    std::string title() const;
};

// Every command, in the order the help lists them.
std::span<const CommandDeclaration> declared_commands();

// Every option, in the order the help lists them, --help and --version (which go with no command) among them.
std::span<const OptionDeclaration* const> declared_options();

}  // namespace pfx::cli
