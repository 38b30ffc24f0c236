/*
 * Turns the program's arguments into the filled-in struct of one command, or into a usage error or
 * a request for help or the version. A single table, Declarations, describes the options and
 * commands, and the parser, the checks, the messages and the help texts all read it.
 * parse_command_line() first collects options and other arguments in one pass, then chooses the
 * command, checks that everything fits it, and stores the values last, into a copy of the
 * command's blank struct. Options and choices are compared by address, so the table must stay
 * where it was built.
 */
#include "command_line.h"

#include <algorithm>
#include <cctype>
#include <concepts>
#include <limits>
#include <type_traits>

#include "audit/findings.h"
#include "files/file_io.h"
#include "password.h"
#include "pkcs12/pfx_encode.h"
#include "printable.h"

namespace pfx::cli {

std::string_view layout_name(SplitLayout layout)
{
    // There is no default case, so that a compiler can warn when a layout is added without a name.
    // The names also serve as the words that --layout accepts, by way of the list in read_value().
    switch (layout) {
    case SplitLayout::certbot: return "certbot";
    case SplitLayout::nginx: return "nginx";
    case SplitLayout::apache: return "apache";
    case SplitLayout::haproxy: return "haproxy";
    case SplitLayout::kubernetes: return "kubernetes";
    case SplitLayout::aws_acm: return "aws-acm";
    }
    return {};
}

namespace {

// Options are ASCII, so an argument is compared with one unit by unit, whatever the width of its characters.
bool starts_with(const Argument& argument, std::string_view ascii)
{
    // The length is tested first, so that the loop below cannot read past the end of a shorter
    // argument.
    if (argument.size() < ascii.size())
        return false;
    for (std::size_t index = 0; index < ascii.size(); ++index) {
        if (argument[index] != static_cast<Argument::value_type>(ascii[index]))
            return false;
    }
    return true;
}

bool is(const Argument& argument, std::string_view ascii)
{
    return argument.size() == ascii.size() && starts_with(argument, ascii);
}

// An argument quoted in a message: it may hold anything, so it is escaped.
std::string shown(const Argument& argument)
{
    return printable_path(std::filesystem::path(argument));
}

// "a", "a and b", "a, b and c"; `last` joins the last two.
std::string listed(const std::vector<std::string>& items, std::string_view last = "and")
{
    std::string text;
    for (std::size_t index = 0; index < items.size(); ++index) {
        // The separator goes in front of each item but the first, and the item at the end gets the
        // joining word in place of a comma. One item stands alone, and an empty list gives an
        // empty text.
        if (index > 0)
            text += index + 1 == items.size() ? " " + std::string(last) + " " : ", ";
        text += items[index];
    }
    return text;
}

// The whole number of seconds written in `text`, or none when it is not one. A number beyond what microseconds
// can count is taken as the largest that they can: no work is that long.
std::optional<std::int64_t> seconds_in(const Argument& text)
{
    // 9,223,372,036,854 seconds. refusal_beyond() multiplies the stored number by 1'000'000 again,
    // and this bound is what keeps the product within 64 bits.
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max() / 1'000'000;
    if (text.empty())
        return std::nullopt;
    std::int64_t seconds = 0;
    for (const Argument::value_type unit : text) {
        // Digits alone are accepted: a sign, a blank, a decimal point or a unit such as "5s" makes
        // the whole text invalid. Leading zeros do no harm, so "007" is 7.
        if (unit < static_cast<Argument::value_type>('0') || unit > static_cast<Argument::value_type>('9'))
            return std::nullopt;
        // The cap is applied after each digit, not at the end. `seconds` is thus at most `largest`
        // before the next multiplication by ten, which stays far below the 64-bit limit however
        // many digits follow. Once the cap is reached, further digits leave the number there.
        seconds = std::min(largest, seconds * 10 + (unit - static_cast<Argument::value_type>('0')));
    }
    return seconds;
}

// Storing into a command's struct: `member` names the field, and the type of the field says how a value goes in.

template <typename>
struct MemberPointer;
// Takes a pointer to member apart at compile time. For &PemInvocation::max_seconds, `owner` is
// PemInvocation, by which field() finds the struct, and `type` is the field's type, by which
// Uses::into() knows a list of passwords.
template <typename Owner, typename Type>
struct MemberPointer<Type Owner::*> {
    using owner = Owner;
    using type = Type;
};

// The field `member` of the command struct that `invocation` holds.
template <auto member>
auto& field(Invocation& invocation)
{
    // std::get throws when the invocation holds another command's struct. It cannot do so while
    // each table entry names fields of the struct that its own `blank` holds, because parsing
    // starts from that blank.
    return std::get<typename MemberPointer<decltype(member)>::owner>(invocation).*member;
}

void assign(std::filesystem::path& target, const Argument& argument)
{
    target = argument;
}

void assign(std::optional<std::filesystem::path>& target, const Argument& argument)
{
    // "-" is recorded as an empty target rather than as a file of that name. impossible() has
    // already turned "-" away where the command's argument must be a file or a folder.
    if (is(argument, "-"))
        target.reset();
    else
        target = argument;
}

void assign(std::vector<std::filesystem::path>& target, const Argument& argument)
{
    // Called once for each file that falls to the last, repeatable argument, so the list keeps the
    // order of the command line.
    target.emplace_back(argument);
}

void assign(bool& target, const GivenOption&)
{
    // The option carries no value; that it was given is the whole message.
    target = true;
}

void assign(std::filesystem::path& target, const GivenOption& given)
{
    target = given.value;
}

void assign(std::optional<std::int64_t>& target, const GivenOption& given)
{
    target = given.seconds;
}

void assign(std::int64_t& target, const GivenOption& given)
{
    target = given.days;
}

void assign(std::optional<Argument>& target, const GivenOption& given)
{
    target = given.value;
}

// Targets given in several options add up, each kept once.
void assign(std::vector<audit::Target>& target, const GivenOption& given)
{
    // read_value() drops repetitions within one option's list; this loop drops those between
    // options. "--target java --target java,dotnet" leaves java and dotnet, in the order first
    // named.
    for (const audit::Target named : given.targets) {
        if (std::find(target.begin(), target.end(), named) == target.end())
            target.push_back(named);
    }
}

void assign(SplitLayout& target, const GivenOption& given)
{
    target = given.layout;
}

// A file is written for one target; impossible() refuses more than one.
void assign(std::optional<audit::Target>& target, const GivenOption& given)
{
    // front() needs a list that is not empty, and read_value() sees to that: it either adds at
    // least one target or ends in a usage error.
    target = given.targets.front();
}

void assign(PasswordOrigin& target, const GivenOption& given)
{
    // The source comes from the option's declaration and the value from the command line. A
    // repeated option overwrites the earlier origin here, where the list version below adds to it.
    target = {given.option->source, given.value};
}

// Each password given, in order; one given twice is tried once.
void assign(std::vector<PasswordOrigin>& target, const GivenOption& given)
{
    const PasswordOrigin origin{given.option->source, given.value};
    if (std::find(target.begin(), target.end(), origin) == target.end())
        target.push_back(origin);
}

void assign(std::optional<PasswordOrigin>& target, const GivenOption& given)
{
    target = PasswordOrigin{given.option->source, given.value};
}

// An input bundle: "-" is standard input, read as the file the system names it by (the parser refuses it where
// there is none).
void assign_input(std::filesystem::path& target, const Argument& argument)
{
    if (is(argument, "-"))
        target = "/dev/stdin";
    else
        target = argument;
}

// Inputs of other kinds (a list of files) are stored as they are.
template <typename Target>
void assign_input(Target& target, const Argument& argument)
{
    // For a plain path the compiler prefers the overload above, which is no template; the other
    // field types come here and follow their assign().
    assign(target, argument);
}

// An argument stored in `member`.
template <auto member>
ArgumentDeclaration argument(std::string_view name, ArgumentKind kind)
{
    // The kind picks the storing function when the table is built, so that "-" is translated to
    // standard input for inputs alone. The lambdas need no captures, as the field is a template
    // argument.
    if (kind == ArgumentKind::input) {
        return {name, kind,
                [](Invocation& invocation, const Argument& value) { assign_input(field<member>(invocation), value); }};
    }
    return {name, kind,
            [](Invocation& invocation, const Argument& value) { assign(field<member>(invocation), value); }};
}

// The options a command takes, listed field by field.
class Uses {
public:
    // Each of `options`, given, is stored in `member`.
    template <auto member>
    Uses& into(const std::same_as<OptionDeclaration> auto&... options)
    {
        // One storing function per field, shared by the options listed for it. The overload of
        // assign() is chosen by the field's type, so a new kind of field needs its own assign()
        // for a GivenOption.
        constexpr auto store = [](Invocation& invocation, const GivenOption& given) {
            assign(field<member>(invocation), given);
        };
        // Only a list of password origins can hold several options of one choice. The parser reads
        // this flag to let audit take --password-file and --password-stdin together, where pem
        // must refuse the pair. The push_back below stores the address of each declaration, so the
        // options have to outlive the uses.
        constexpr bool keeps_every_choice =
            std::is_same_v<typename MemberPointer<decltype(member)>::type, std::vector<PasswordOrigin>>;
        (uses_.push_back({&options, store, keeps_every_choice}), ...);
        return *this;
    }

    // Implicit, so that a chain of into() calls can stand directly as a command's `.options`.
    operator std::vector<OptionUse>() const { return uses_; }

private:
    std::vector<OptionUse> uses_;
};

// The names of the findings, from their table: every one, or those about the protection an upgrade replaces.
std::string finding_names(bool weak_protection_only, std::string_view last)
{
    // Read from the rules' table rather than written out, so that the help names a new finding as
    // soon as the table has it.
    std::vector<std::string> names;
    for (const audit::FindingRule& rule : audit::finding_rules()) {
        if (!weak_protection_only || rule.weak_protection)
            names.emplace_back(rule.name);
    }
    return listed(names, last);
}

// The names of the import targets, from their table.
std::string target_names(std::string_view last)
{
    std::vector<std::string> names;
    for (const audit::TargetRule& rule : audit::target_rules())
        names.emplace_back(rule.name);
    return listed(names, last);
}

// The whole command line as data. The members are initialised in the order they stand, and later
// ones use earlier ones: the commands read password.note, several_passwords and the options.
// Moving a string below its user would read it before it exists. The object is full of pointers to
// its own members, so a copy would point into the original.
struct Declarations {
    // The commands take only the options this system declares (--password-fd is POSIX's alone).
    Declarations()
    {
        // Runs after all members are built. The commands below list --password-fd on every system,
        // and where `options` leaves it out its use is taken from each command here, so neither
        // help nor messages offer it.
        for (CommandDeclaration& command : commands) {
            std::erase_if(command.options, [this](const OptionUse& use) {
                return std::find(options.begin(), options.end(), use.option) == options.end();
            });
        }
    }

    // Options that point to one choice exclude each other, unless the command keeps them all.
    // default_asks_on_terminal says what happens when none is given: here the user is asked, so
    // impossible() refuses the command when standard input is no terminal. The note is printed in
    // the help after the last option of the choice.
    OptionChoice password{
        .subject = "the password",
        .default_asks_on_terminal = true,
        .note = "Without one of these, the password is asked for on the terminal. A password is at most " +
                std::to_string(longest_password) + " bytes; a longer line is refused, not cut.",
    };
    // Giving none of these asks nothing, so a script can run upgrade without a terminal as long as
    // the input's password comes from an option.
    OptionChoice new_password{
        .subject = "the new password",
        .default_asks_on_terminal = false,
        .note = "Without either, the new file keeps the input's password.",
    };
    // No option of this choice is a password; it uses the same mechanism to keep --backup-suffix
    // and --no-backup from being given together.
    OptionChoice backup{
        .subject = "the backup",
        .default_asks_on_terminal = false,
        .note = "Without either, the old file is kept as FILE.bak. An earlier backup is never replaced: a file whose "
                "backup name is taken is refused.",
    };

    // `source` is copied into the PasswordOrigin that the command receives. impossible() also
    // looks at it, because this option and an input of "-" would both want standard input.
    OptionDeclaration password_stdin{
        .name = "--password-stdin",
        .help = "read it from the first line of standard input",
        .section = HelpSection::passwords,
        .choice = &password,
        .source = PasswordSource::stdin_line,
    };
    OptionDeclaration password_file{
        .name = "--password-file",
        .value = ValueKind::file,
        .help = "read it from the first line of FILE",
        .section = HelpSection::passwords,
        .choice = &password,
        .source = PasswordSource::file_line,
    };
    // Declared on all systems so that the commands can name it, but recognised only where
    // `options` lists it. read_value() checks that the number fits an int and passes it on as
    // text.
    OptionDeclaration password_fd{
        .name = "--password-fd",
        .value = ValueKind::descriptor,
        .help = "read it from the first line of the open file descriptor N, as a script hands it over (3<pw.txt)",
        .section = HelpSection::passwords,
        .choice = &password,
        .source = PasswordSource::descriptor_line,
    };
    OptionDeclaration password_env{
        .name = "--password-env",
        .value = ValueKind::variable,
        .help = "take it from the environment variable VAR, the whole of its value. Other users cannot read "
                "it, but every program started from the same environment inherits it, and it is easily left in "
                "shell history, service files and crash reports: prefer a file or a descriptor",
        .section = HelpSection::passwords,
        .choice = &password,
        .source = PasswordSource::environment,
    };
    OptionDeclaration no_password{
        .name = "--no-password",
        .help = "the bundle has no password",
        .section = HelpSection::passwords,
        .choice = &password,
        .source = PasswordSource::none,
    };
    // The one password option that itself needs a terminal. With asks_on_terminal set,
    // impossible() refuses it in a script and offers --new-password-file in its place.
    OptionDeclaration new_password_prompt{
        .name = "--new-password",
        .help = "protect the new file with a new password, asked for twice on the terminal",
        .section = HelpSection::passwords,
        .choice = &new_password,
        .source = PasswordSource::prompt,
        .asks_on_terminal = true,
    };
    OptionDeclaration new_password_file{
        .name = "--new-password-file",
        .value = ValueKind::file,
        .help = "the new password is the first line of FILE",
        .section = HelpSection::passwords,
        .choice = &new_password,
        .source = PasswordSource::file_line,
    };
    // Belongs to no choice, so it can stand beside the options for the new bundle's password: the
    // two are different passwords.
    OptionDeclaration key_password_file{
        .name = "--key-password-file",
        .value = ValueKind::file,
        .help = "the password of an encrypted private key is the first line of FILE (otherwise it is asked for)",
        .section = HelpSection::passwords,
    };
    OptionDeclaration compatible{
        .name = "--compatible",
        .help =
            "protect the new file with TripleDES-SHA1 (3DES and a SHA-1 MAC, " +
            std::to_string(compatible_protection.iterations) +
            " iterations), as Windows' export offers it, for Windows Server 2016 and older and other readers "
            "that cannot read AES-protected PKCS#12 files. Use it only for them: 3DES and SHA-1 are outdated. It is "
            "--target windows-legacy",
    };
    OptionDeclaration json{
        .name = "--json",
        .help = "print JSON: info one object, audit one object per bundle, each on a line of its own (JSON Lines)",
    };
    OptionDeclaration follow{
        .name = "--follow",
        .help = "follow symbolic links that lead out of the folders named (links within them are never followed "
                "twice)",
    };
    OptionDeclaration expiring_within{
        .name = "--expiring-within",
        .value = ValueKind::days,
        .help = "a certificate whose validity ends within N days expires soon (default 30)",
    };
    // Chooses the second form of upgrade instead of being stored in a field. The code that checks
    // and stores options therefore has to pass over a command's `form`, for which use_of() finds
    // nothing.
    OptionDeclaration in_place{
        .name = "--in-place",
        .help = "replace each file with its proven upgrade",
    };
    // The findings named are those whose rule is marked as weak protection, joined by "or".
    OptionDeclaration only_weak{
        .name = "--only-weak",
        .help = "upgrade only the bundles with a finding of " + finding_names(true, "or") +
                "; the others are left as they are",
    };
    // One declaration serves two uses. info and audit store the list of targets, while upgrade and
    // pack store one, which impossible() makes sure of before anything is stored.
    OptionDeclaration target{
        .name = "--target",
        .value = ValueKind::targets,
        .help = "where the bundle is going: " + target_names("or") +
                " (the README's \"Where is it going?\" gives each one's rule and source). With info and audit, "
                "say whether the bundle imports at each target named (separated by commas; the option may be given "
                "again), and why not. With upgrade and pack, name one target: the new file is written under what it "
                "imports and read back against its rules before anything is written or replaced; a bundle it "
                "cannot take (its key, its password) is refused before any work",
    };
    OptionDeclaration backup_suffix{
        .name = "--backup-suffix",
        .value = ValueKind::suffix,
        .help = "keep the old file as FILE followed by SUFFIX",
        .choice = &backup,
    };
    OptionDeclaration layout{
        .name = "--layout",
        .value = ValueKind::layout,
        .help = "write the files a server's configuration names: nginx (fullchain.pem, privkey.pem), apache "
                "(cert.pem, chain.pem, fullchain.pem, privkey.pem), haproxy (haproxy.pem: certificate, chain and "
                "key in one file, owner-only), kubernetes (tls.crt: certificate and chain; tls.key) or aws-acm "
                "(certificate.pem, certificate_chain.pem, private_key.pem); without it, certbot's four files",
    };
    OptionDeclaration with_root{
        .name = "--with-root",
        .help = "keep the self-signed root in the chain files; without it they end below the root, as servers "
                "send them",
    };
    OptionDeclaration friendly_name{
        .name = "--name",
        .value = ValueKind::name,
        .help = "give the key and its certificate the friendly name NAME (Java's alias); without it they keep the "
                "input's, or \"friendlyname\" where it has none",
    };
    OptionDeclaration drop_attributes{
        .name = "--drop-attributes",
        .help = "leave out Windows' key-provider attributes (Microsoft CSP Name, local machine key set), which are "
                "otherwise carried into the new file",
    };
    OptionDeclaration no_backup{
        .name = "--no-backup",
        .help = "keep no old file",
        .choice = &backup,
    };
    OptionDeclaration dry_run{
        .name = "--dry-run",
        .help = "say which bundles would be upgraded, and which would be left or refused, and write nothing",
    };
    OptionDeclaration max_seconds{
        .name = "--max-seconds",
        .value = ValueKind::seconds,
        .help = "refuse, before it starts, a step of work (opening the bundle, protecting the new one) estimated to "
                "take longer than N seconds; without it, work runs to its end within the program's own limits",
    };
    // Applies to the program and not to a command, so no command lists it: the parser calls
    // store_program as soon as it meets the option, and misfit() never sees it.
    OptionDeclaration quiet{
        .name = "--quiet",
        .short_name = "-q",
        .help = "print only errors on standard error: no success, warning or progress lines",
        .every_command = true,
        .store_program = [](ProgramOptions& program) { program.quiet = true; },
    };
    // An option with an answer ends the parsing where it stands, so it needs neither a command nor
    // valid arguments after it.
    OptionDeclaration help{
        .name = "--help",
        .short_name = "-h",
        .help = "show this help and exit; after a command, that command's help",
        .answer = Answer::help,
    };
    OptionDeclaration version{
        .name = "--version",
        .short_name = "-V",
        .help = "show the version and exit",
        .answer = Answer::version,
    };

    // Only what is listed here is recognised. The order is that of the help and of the messages
    // that name several options, and options of one choice must stand side by side, because
    // option_section() prints the choice's note where the next option has another choice.
    std::vector<const OptionDeclaration*> options{
        &password_stdin,
        &password_file,
#ifndef _WIN32
        // A descriptor handed over by the shell is POSIX's; Windows passes handles, which no option takes.
        &password_fd,
#endif
        &password_env,
        &no_password,
        &new_password_prompt,
        &new_password_file,
        &key_password_file,
        &compatible,
        &json,
        &max_seconds,
        &follow,
        &expiring_within,
        &in_place,
        &only_weak,
        &target,
        &backup_suffix,
        &no_backup,
        &dry_run,
        &layout,
        &with_root,
        &friendly_name,
        &drop_attributes,
        &quiet,
        &help,
        &version,
    };

    // What audit and upgrade --in-place say of their passwords.
    std::string several_passwords = "--password-file may be given more than once: each bundle opens with the first "
                                    "password that opens it, and the report names that one by its position.";

    // The two entries named "upgrade" are one command in two forms; `form` names the switch that
    // selects the second. In each entry the fields given to argument() and into() must belong to
    // the struct in `blank`. Only the last argument may be of kind inputs, since the files left
    // over are all stored through it.
    std::vector<CommandDeclaration> commands{
        {
            .name = "pem",
            .help = "write the private key (unencrypted PKCS#8), its certificate and the other certificates as PEM; "
                    "OUTPUT '-' is standard output",
            .arguments = {argument<&PemInvocation::input>("INPUT", ArgumentKind::input),
                          argument<&PemInvocation::output>("OUTPUT", ArgumentKind::output_or_stdout)},
            .arguments_in_words = "an input and an output file",
            .options = Uses()
                           .into<&PemInvocation::password>(password_stdin, password_file, password_fd, password_env,
                                                           no_password)
                           .into<&PemInvocation::max_seconds>(max_seconds),
            .examples = {{"pem export.pfx key-and-certs.pem"}},
            .blank = PemInvocation{},
        },
        {
            .name = "upgrade",
            .help = "write a new PKCS#12 file under the same password: PBES2 with AES-256-CBC and PBKDF2-HMAC-SHA256, "
                    "an HMAC-SHA-256 MAC, " +
                    std::to_string(strongest_protection.iterations) + " iterations each",
            .arguments = {argument<&UpgradeInvocation::input>("INPUT", ArgumentKind::input),
                          argument<&UpgradeInvocation::output>("OUTPUT", ArgumentKind::output)},
            .arguments_in_words = "an input and an output file",
            .options = Uses()
                           .into<&UpgradeInvocation::password>(password_stdin, password_file, password_fd, password_env,
                                                               no_password)
                           .into<&UpgradeInvocation::new_password>(new_password_prompt, new_password_file)
                           .into<&UpgradeInvocation::compatible>(compatible)
                           .into<&UpgradeInvocation::target>(target)
                           .into<&UpgradeInvocation::name>(friendly_name)
                           .into<&UpgradeInvocation::drop_attributes>(drop_attributes)
                           .into<&UpgradeInvocation::max_seconds>(max_seconds),
            .examples = {{"upgrade --password-file pw.txt old.p12 new.pfx"},
                         {"upgrade --password-file old.txt --new-password-file new.txt old.p12 new.pfx"},
                         {"upgrade --compatible --password-file pw.txt new.pfx for-server-2016.pfx"}},
            .blank = UpgradeInvocation{},
        },
        {
            .name = "info",
            .help = "show what the bundle holds and how it is protected",
            .arguments = {argument<&InfoInvocation::input>("INPUT", ArgumentKind::input)},
            .arguments_in_words = "one input file",
            .options = Uses()
                           .into<&InfoInvocation::password>(password_stdin, password_file, password_fd, password_env,
                                                            no_password)
                           .into<&InfoInvocation::json>(json)
                           .into<&InfoInvocation::targets>(target)
                           .into<&InfoInvocation::max_seconds>(max_seconds),
            .examples = {{"info --password-stdin --json bundle.p12", "pw.txt"},
                         {"info --password-file pw.txt --target windows-legacy,java bundle.p12"},
                         {"info --password-stdin --max-seconds 5 untrusted.pfx", "pw.txt"}},
            .blank = InfoInvocation{},
        },
        {
            .name = "split",
            .help = "write DIR/privkey.pem (the key, unencrypted, owner-only), cert.pem (its certificate), chain.pem "
                    "(its chain from its issuer upward, whatever the bundle's order, without the self-signed root; "
                    "left out when there is none) and fullchain.pem (certificate and chain), or the files of "
                    "--layout; certificates on no step of the chain are named and left out. DIR is created "
                    "owner-only when missing. A bundle whose key has no certificate is refused: use 'pem' for it",
            .arguments = {argument<&SplitInvocation::input>("INPUT", ArgumentKind::input),
                          argument<&SplitInvocation::folder>("DIR", ArgumentKind::folder)},
            .arguments_in_words = "an input file and a folder",
            .options = Uses()
                           .into<&SplitInvocation::password>(password_stdin, password_file, password_fd, password_env,
                                                             no_password)
                           .into<&SplitInvocation::layout>(layout)
                           .into<&SplitInvocation::with_root>(with_root)
                           .into<&SplitInvocation::max_seconds>(max_seconds),
            .examples = {{"split --password-file pw.txt bundle.pfx /etc/ssl/example.com"},
                         {"split --layout haproxy --password-file pw.txt bundle.pfx /etc/haproxy/certs"}},
            .blank = SplitInvocation{},
        },
        {
            .name = "pack",
            .help = "write a new PKCS#12 file, protected as 'upgrade' protects it, of PEM files that hold one private "
                    "key and certificates, in any order; the key's certificate comes first, then its chain toward "
                    "the root, then any other certificates (with a warning). The password is the new bundle's; at "
                    "the prompt it is asked for twice",
            .arguments = {argument<&PackInvocation::output>("OUTPUT", ArgumentKind::output),
                          argument<&PackInvocation::inputs>("INPUT...", ArgumentKind::inputs)},
            .arguments_in_words = "an output file and at least one input file",
            .options = Uses()
                           .into<&PackInvocation::new_bundle_password>(password_stdin, password_file, password_fd,
                                                                       password_env)
                           .into<&PackInvocation::key_password_file>(key_password_file)
                           .into<&PackInvocation::compatible>(compatible)
                           .into<&PackInvocation::target>(target)
                           .into<&PackInvocation::name>(friendly_name)
                           .into<&PackInvocation::max_seconds>(max_seconds),
            .refusals = {{&no_password,
                          "the new bundle is protected with a password, so --no-password does not go with 'pack'"}},
            .examples = {{"pack --password-file pw.txt bundle.pfx privkey.pem fullchain.pem"},
                         {"pack --key-password-file key-pw.txt bundle.pfx encrypted-key.pem cert.pem chain.pem"}},
            .blank = PackInvocation{},
        },
        {
            .name = "audit",
            .help = "report every PKCS#12 bundle among the files and in the folders named (searched to the bottom; a "
                    "bundle is told by its content, not its name): one line each with its findings, then a summary; "
                    "nothing is written. Findings: " +
                    finding_names(false, "and") +
                    ". With --target, each target's verdict too: a bundle not ready for one counts as with "
                    "findings. Exit status 0 without findings, 1 with findings, 4 when a file could not be read",
            .arguments = {argument<&AuditInvocation::paths>("PATH...", ArgumentKind::inputs)},
            .arguments_in_words = "at least one file or folder",
            .options = Uses()
                           .into<&AuditInvocation::passwords>(password_stdin, password_file, password_fd, password_env,
                                                              no_password)
                           .into<&AuditInvocation::json>(json)
                           .into<&AuditInvocation::follow_links>(follow)
                           .into<&AuditInvocation::expiring_within_days>(expiring_within)
                           .into<&AuditInvocation::targets>(target)
                           .into<&AuditInvocation::max_seconds>(max_seconds),
            .defaults = {{&password, false,
                          "Without one of these, what each bundle's structure shows is reported. " + several_passwords +
                              " No password at all is tried last."}},
            .examples = {{"audit --password-file pw.txt /srv/certificates"},
                         {"audit --json --password-file a.txt --password-file b.txt exports"},
                         {"audit --password-file pw.txt --target windows-legacy,dotnet exports"}},
            .blank = AuditInvocation{},
        },
        {
            .name = "upgrade",
            .form = &in_place,
            .help = "replace each bundle among the files and in the folders named (searched to the bottom, as audit "
                    "searches them; a bundle is told by its content) with its upgrade, once the new bundle has been "
                    "opened again with the password that protects it and holds the same key and certificates in the "
                    "same order. The file keeps its mode, never wider, and owner (on Windows its access list); the "
                    "old file is kept beside it, readable by its owner alone. One line per file, files passed over "
                    "and links that lead nowhere named, and a summary; exit status 1 when a file was refused (it is "
                    "left as it was), 4 when one could not be read. Ctrl-C stops between files, or within one before "
                    "it is touched",
            .arguments = {argument<&UpgradeInPlaceInvocation::files>("PATH...", ArgumentKind::inputs)},
            .arguments_in_words = "at least one file or folder",
            .options = Uses()
                           .into<&UpgradeInPlaceInvocation::passwords>(password_stdin, password_file, password_fd,
                                                                       password_env, no_password)
                           .into<&UpgradeInPlaceInvocation::new_password>(new_password_prompt, new_password_file)
                           .into<&UpgradeInPlaceInvocation::compatible>(compatible)
                           .into<&UpgradeInPlaceInvocation::target>(target)
                           .into<&UpgradeInPlaceInvocation::only_weak>(only_weak)
                           .into<&UpgradeInPlaceInvocation::backup_suffix>(backup_suffix)
                           .into<&UpgradeInPlaceInvocation::drop_attributes>(drop_attributes)
                           .into<&UpgradeInPlaceInvocation::no_backup>(no_backup)
                           .into<&UpgradeInPlaceInvocation::dry_run>(dry_run)
                           .into<&UpgradeInPlaceInvocation::max_seconds>(max_seconds),
            .defaults = {{&password, true, password.note + " " + several_passwords}},
            .examples = {{"upgrade --in-place --only-weak --dry-run --password-file pw.txt exports"},
                         {"upgrade --in-place --only-weak --password-file pw.txt exports"}},
            .blank = UpgradeInPlaceInvocation{},
        },
    };
};

// Made on first use, so that no other file's static initialisation can meet them half made.
const Declarations& declarations()
{
    // Built once, even when several threads come first at the same time, and kept to the end of
    // the program, so the pointers and spans handed out stay valid.
    static const Declarations all;
    return all;
}

// Options that would put a password on the command line, refused whatever follows their names.
struct PasswordGuard {
    // Compared with the start of an argument that matched no option.
    std::string_view prefix;
    // Shown in place of the argument, which may contain the password and is therefore not quoted.
    std::string_view message;
};

// Consulted only after no declared option matched, so --password-file and --new-password work as
// usual. "--new-password=abc" does get here: --new-password takes no value, so the joined spelling
// matches no option, and the second guard answers it.
constexpr PasswordGuard password_guards[] = {
    {"--password", "the password is never taken from the command line; use --password-stdin, --password-file FILE or "
                   "the prompt"},
    {"--new-password", "the new password is never taken from the command line; use --new-password-file FILE or "
                       "--new-password, which asks for it"},
    {"--key-password", "the key password is never taken from the command line; use --key-password-file FILE or the "
                       "prompt"},
};

// The command `name` names: its form whose switch is among `given`, or its first form.
const CommandDeclaration* find_command(const Argument& name, std::span<const GivenOption> given = {})
{
    // The plain form is remembered while the search goes on, and a form whose switch was given
    // wins at once. "upgrade" with --in-place among the options gives the second entry; without
    // it, or with no options passed in, the first. An unknown name gives a null pointer.
    const CommandDeclaration* found = nullptr;
    for (const CommandDeclaration& command : declarations().commands) {
        if (!is(name, command.name))
            continue;
        if (command.form == nullptr && found == nullptr)
            found = &command;
        if (command.form != nullptr && std::any_of(given.begin(), given.end(), [&command](const GivenOption& option) {
                return option.option == command.form;
            }))
            return &command;
    }
    return found;
}

std::string command_names(std::string_view last)
{
    std::vector<std::string> names;
    for (const CommandDeclaration& command : declarations().commands) {
        // Forms are skipped, so that "upgrade" is named once.
        if (command.form == nullptr)
            names.emplace_back(command.name);
    }
    return listed(names, last);
}

// The option's name with what its value is: "--password-file FILE".
std::string with_value(const OptionDeclaration& option)
{
    switch (option.value) {
    // Breaks out to the bare name below, which is also what a value outside the enumeration would
    // give.
    case ValueKind::none: break;
    case ValueKind::file: return std::string(option.name) + " FILE";
    case ValueKind::seconds:
    case ValueKind::days: return std::string(option.name) + " N";
    case ValueKind::suffix: return std::string(option.name) + " SUFFIX";
    case ValueKind::layout: return std::string(option.name) + " LAYOUT";
    case ValueKind::name: return std::string(option.name) + " NAME";
    case ValueKind::descriptor: return std::string(option.name) + " N";
    case ValueKind::variable: return std::string(option.name) + " VAR";
    case ValueKind::targets: return std::string(option.name) + " TARGET[,TARGET...]";
    }
    return std::string(option.name);
}

// Reads the value of `given` from `value`; says what is wrong with it, if anything.
std::optional<UsageError> read_value(GivenOption& given, const Argument& value)
{
    // A value that is missing and one that is empty, as in "--password-file=", both arrive here as
    // an empty text. The messages therefore leave out their "not '...'" part when there is nothing
    // to quote.
    const std::string quoted = "option '" + std::string(given.option->name) + "'";
    switch (given.option->value) {
    case ValueKind::none: break;
    case ValueKind::file:
        if (value.empty())
            return UsageError{quoted + " needs a file name"};
        given.value = value;
        break;
    case ValueKind::seconds: {
        const std::optional<std::int64_t> seconds = seconds_in(value);
        if (!seconds) {
            return UsageError{quoted + " needs a whole number of seconds" +
                              (value.empty() ? std::string() : ", not '" + shown(value) + "'")};
        }
        given.seconds = *seconds;
        break;
    }
    case ValueKind::days: {
        // Days go through the same reader as seconds, so a number that is too large is capped in
        // the same way instead of being refused.
        const std::optional<std::int64_t> days = seconds_in(value);
        if (!days) {
            return UsageError{quoted + " needs a whole number of days" +
                              (value.empty() ? std::string() : ", not '" + shown(value) + "'")};
        }
        given.days = *days;
        break;
    }
    case ValueKind::suffix:
        if (value.empty())
            return UsageError{quoted + " needs a suffix, such as .bak"};
        given.value = value;
        break;
    case ValueKind::layout: {
        // certbot is not among the names accepted: it is what split writes when --layout is left
        // out.
        constexpr SplitLayout layouts[] = {SplitLayout::nginx, SplitLayout::apache, SplitLayout::haproxy,
                                           SplitLayout::kubernetes, SplitLayout::aws_acm};
        const auto named = std::find_if(std::begin(layouts), std::end(layouts),
                                        [&value](SplitLayout layout) { return is(value, layout_name(layout)); });
        if (named == std::end(layouts)) {
            std::vector<std::string> names;
            for (const SplitLayout layout : layouts)
                names.emplace_back(layout_name(layout));
            return UsageError{quoted + " needs one of " + listed(names, "or") +
                              (value.empty() ? std::string() : ", not '" + shown(value) + "'")};
        }
        given.layout = *named;
        break;
    }
    case ValueKind::targets: {
        // Each name between the commas names a target; an empty one (",,", a comma at an end) is refused.
        auto start = value.begin();
        // Each round takes the text up to the next comma. For "java," the first round stores java
        // and moves `start` to the end; the second finds an empty name, which matches no target
        // and is refused. The loop ends when no comma is left, so at least one target is stored on
        // success.
        while (true) {
            const auto comma = std::find(start, value.end(), static_cast<Argument::value_type>(','));
            const Argument name(start, comma);
            const audit::Target* named =
                std::find_if(std::begin(audit::all_targets), std::end(audit::all_targets),
                             [&name](audit::Target candidate) { return is(name, audit::target_name(candidate)); });
            if (named == std::end(audit::all_targets)) {
                return UsageError{quoted + " needs targets among " + target_names("and") +
                                  (name.empty() ? std::string() : ", not '" + shown(name) + "'")};
            }
            if (std::find(given.targets.begin(), given.targets.end(), *named) == given.targets.end())
                given.targets.push_back(*named);
            if (comma == value.end())
                break;
            // There is a comma at this position, so one step further is at most the end of the
            // value.
            start = comma + 1;
        }
        break;
    }
    case ValueKind::name:
        if (value.empty())
            return UsageError{quoted + " needs a name"};
        given.value = value;
        break;
    case ValueKind::descriptor: {
        const std::optional<std::int64_t> number = seconds_in(value);
        // seconds_in() serves as the reader of whole numbers here. Its cap lies far above the
        // largest int, so a capped number is refused as well: with a 32-bit int, 2147483647 passes
        // and 2147483648 does not.
        if (!number || *number > std::numeric_limits<int>::max()) {
            return UsageError{quoted + " needs the number of an open file descriptor" +
                              (value.empty() ? std::string() : ", not '" + shown(value) + "'")};
        }
        given.value = value;
        break;
    }
    case ValueKind::variable:
        // An environment entry has the form NAME=VALUE, so a name containing '=' could not be
        // looked up. It also catches someone writing VAR=value in place of the name.
        if (value.empty() ||
            std::find(value.begin(), value.end(), static_cast<Argument::value_type>('=')) != value.end())
            return UsageError{quoted + " needs the name of an environment variable" +
                              (value.empty() ? std::string() : ", not '" + shown(value) + "'")};
        given.value = value;
        break;
    }
    return std::nullopt;
}

// Why `option` does not go with `command`: the command's own reason, or the commands it goes with. The options
// of a choice that the command does not take are named together.
std::string misfit(const CommandDeclaration& command, const OptionDeclaration& option)
{
    // A reason of the command's own comes first, since it says more than the list of commands that
    // take the option.
    for (const OptionRefusal& refusal : command.refusals) {
        if (refusal.option == &option)
            return std::string(refusal.reason);
    }
    // Starts with what the command lacks of the option and its choice. "info --no-backup" collects
    // --backup-suffix and --no-backup and ends as "--backup-suffix and --no-backup go with the
    // upgrade --in-place command". The caller asks only about an option the command does not take,
    // so the list holds at least that one and front() below is valid.
    std::vector<const OptionDeclaration*> misfits;
    for (const OptionDeclaration* other : declarations().options) {
        const bool together = option.choice != nullptr && other->choice == option.choice;
        if ((other == &option || together) && command.use_of(*other) == nullptr)
            misfits.push_back(other);
    }
    std::vector<std::string> names;
    for (const OptionDeclaration* each : misfits)
        names.emplace_back(each->name);
    // A command counts as soon as it takes one of the options named, or is the form that one of
    // them selects.
    const auto takes = [&misfits](const CommandDeclaration& other) {
        return std::any_of(misfits.begin(), misfits.end(), [&other](const OptionDeclaration* each) {
            return other.use_of(*each) != nullptr || other.form == each;
        });
    };
    std::vector<std::string> takers;
    for (const CommandDeclaration& other : declarations().commands) {
        if (!takes(other))
            continue;
        // A command's form is named apart only where the command's first form does not take the option too; the
        // switch that chooses a form goes with the command it is a form of.
        const bool first_form_takes = std::any_of(
            declarations().commands.begin(), declarations().commands.end(), [&](const CommandDeclaration& each) {
                return each.name == other.name && each.form == nullptr && takes(each);
            });
        // "pem --in-place" is answered with "the upgrade command", because the switch itself is
        // the misfit; an option that only the in-place form takes is answered with the longer
        // title.
        const bool by_name = other.form == nullptr || misfits.front() == other.form || first_form_takes;
        const std::string taker = by_name ? std::string(other.name) : other.title();
        // Both forms of upgrade may come out under the same name, which is listed once.
        if (std::find(takers.begin(), takers.end(), taker) == takers.end())
            takers.push_back(taker);
    }
    return listed(names) + (names.size() == 1 ? " goes" : " go") + " with the " + listed(takers) +
           (takers.size() == 1 ? " command" : " commands");
}

// The choices among the command's options, in the order it lists them.
std::vector<const OptionChoice*> choices_of(const CommandDeclaration& command)
{
    std::vector<const OptionChoice*> choices;
    for (const OptionUse& use : command.options) {
        const OptionChoice* choice = use.option->choice;
        // Several options share a choice, and it is kept at the first of them.
        if (choice != nullptr && std::find(choices.begin(), choices.end(), choice) == choices.end())
            choices.push_back(choice);
    }
    return choices;
}

// Whether the command's arguments ask something that cannot be had: an output "-" where only a file will do, a
// value to be asked for where there is no terminal to ask on.
std::optional<UsageError> impossible(const CommandDeclaration& command, std::span<const Argument> files,
                                     std::span<const GivenOption> given, bool stdin_is_terminal)
{
    const std::string name = "'" + command.title() + "'";
    // Needs at least as many files as the command has arguments; parse_command_line() has checked
    // the count before it calls this.
    for (std::size_t index = 0; index < command.arguments.size(); ++index) {
        if (!is(files[index], "-"))
            continue;
        if (command.arguments[index].kind == ArgumentKind::input) {
#ifdef _WIN32
            return UsageError{"'-' (the bundle from standard input) is not available on Windows; name the file"};
#else
            // Standard input carries the bundle, so the password comes from elsewhere.
            const auto on_stdin = [](const GivenOption& option) {
                // The second test leaves out options that belong to no choice, and so take no part
                // in choosing where a password comes from, whatever their `source` holds.
                return option.option->source == PasswordSource::stdin_line && option.option->choice != nullptr;
            };
            if (std::any_of(given.begin(), given.end(), on_stdin))
                return UsageError{"'-' reads the bundle from standard input, so --password-stdin cannot read the "
                                  "password from it; use --password-file FILE, --password-fd N or --password-env VAR"};
            // Without a password option the default would be to ask, and standard input is already
            // taken by the bundle. So one of the password choice must be given, even when standard
            // input is a terminal.
            const auto password_given = [](const GivenOption& option) {
                return option.option->choice == &declarations().password;
            };
            if (!std::any_of(given.begin(), given.end(), password_given))
                return UsageError{"'-' reads the bundle from standard input, so the password cannot be asked for "
                                  "there; use --password-file FILE, --password-fd N, --password-env VAR or "
                                  "--no-password"};
            continue;
#endif
        }
        if (command.arguments[index].kind == ArgumentKind::folder)
            return UsageError{name + " writes files into a folder, not to standard output"};
        if (command.arguments[index].kind == ArgumentKind::output) {
            // Collected from the table, so the message follows it. For "upgrade in.pfx -" it
            // reads: 'upgrade' writes a file; only 'pem' writes to standard output.
            std::vector<std::string> writers;
            for (const CommandDeclaration& other : declarations().commands) {
                if (std::any_of(other.arguments.begin(), other.arguments.end(),
                                [](const ArgumentDeclaration& a) { return a.kind == ArgumentKind::output_or_stdout; }))
                    writers.push_back("'" + std::string(other.name) + "'");
            }
            return UsageError{name + " writes a file; only " + listed(writers) +
                              (writers.size() == 1 ? " writes" : " write") + " to standard output"};
        }
    }
    // A new file is written for one target, and --compatible names one already.
    if (command.name == "upgrade" || command.name == "pack") {
        // Asked by name, which covers both forms of upgrade; info and audit may take several
        // targets. The count adds up over the options, so "--target java,dotnet" is 2 and refused,
        // while "--target java,java" is 1, as read_value() has already dropped the repetition.
        std::size_t targets = 0;
        bool compatible = false;
        for (const GivenOption& option : given) {
            if (option.option == &declarations().target)
                targets += option.targets.size();
            compatible = compatible || option.option == &declarations().compatible;
        }
        if (targets > 1)
            return UsageError{name + " writes its file for one target; --target names " + std::to_string(targets)};
        // Even a --target windows-legacy beside --compatible is refused, so the two need not be
        // compared.
        if (targets == 1 && compatible)
            return UsageError{"--compatible is --target windows-legacy: give one of them"};
    }
    // With a terminal whatever is asked for can be answered, so the rest concerns scripts and
    // pipes.
    if (stdin_is_terminal)
        return std::nullopt;
    for (const OptionChoice* choice : choices_of(command)) {
        // Ends as the last option given for this choice, or null when the default applies.
        const GivenOption* chosen = nullptr;
        for (const GivenOption& option : given) {
            if (option.option->choice == choice)
                chosen = &option;
        }
        // The command's own default goes before that of the choice. audit without a password
        // option thus runs in a script, since its own default does not ask, where split is refused
        // because the password choice asks.
        const ChoiceDefault* own = command.default_of(*choice);
        const bool default_asks = own != nullptr ? own->asks_on_terminal : choice->default_asks_on_terminal;
        // An option that was given decides by itself whether something is asked for; otherwise the
        // default does. "--new-password" without a terminal does not pass this test although its
        // choice's default asks nothing.
        if (chosen != nullptr ? !chosen->option->asks_on_terminal : !default_asks)
            continue;
        // Only options that do not ask are offered, in the command's own order and with their
        // values. For pack on a POSIX system that is "--password-stdin, --password-file FILE,
        // --password-fd N or --password-env VAR".
        std::vector<std::string> alternatives;
        for (const OptionUse& use : command.options) {
            if (use.option->choice == choice && !use.option->asks_on_terminal)
                alternatives.push_back(with_value(*use.option));
        }
        return UsageError{"standard input is not a terminal, so " + std::string(choice->subject) +
                          " cannot be asked for; use " + listed(alternatives, "or")};
    }
    return std::nullopt;
}

// The help's layout: entries of a name and a description in two columns, lines of at most help_width columns.

constexpr std::size_t help_width = 79;

// Appends `text` to `out`, whose last line is `length` columns long, broken at spaces into lines of at most
// help_width columns; each further line is indented to `column`.
void wrap_into(std::string& out, std::size_t length, std::string_view text, std::size_t column)
{
    // True while nothing stands on the current line after its indent: the next word then gets no
    // space before it and is not moved to a new line. A word wider than the space left on an empty
    // line is therefore written whole, beyond the width, instead of breaking forever.
    bool line_start = true;
    while (!text.empty()) {
        // find() gives npos for the last word, which min() turns into the rest of the text; the
        // same holds for the prefix removed below.
        const std::size_t end = std::min(text.find(' '), text.size());
        const std::string_view word = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        // The 1 is the space before the word. At column 75 a word of three letters ends at 79 and
        // stays, and one of four would end at 80 and goes to the next line.
        if (!line_start && length + 1 + word.size() > help_width) {
            out += '\n';
            out.append(column, ' ');
            length = column;
            line_start = true;
        }
        if (!line_start) {
            out += ' ';
            ++length;
        }
        out += word;
        length += word.size();
        line_start = false;
    }
}

// `text` as lines indented by `indent`.
std::string paragraph(std::string_view text, std::size_t indent = 0)
{
    std::string out(indent, ' ');
    wrap_into(out, indent, text, indent);
    return out + "\n";
}

// `lead` in the first column and `text` in the second, from `column` on. A lead too wide for the first column
// puts the text on the next line.
std::string entry(std::string_view lead, std::string_view text, std::size_t column)
{
    std::string out(lead);
    // At least two blanks separate the columns. With `column` 32, a lead of 30 characters stays on
    // the line with its text, and one of 31 has the text start below it.
    if (lead.size() + 2 > column) {
        out += '\n';
        out.append(column, ' ');
    } else {
        out.append(column - lead.size(), ' ');
    }
    wrap_into(out, column, text, column);
    return out + "\n";
}

// A command line of an example, broken into lines that end in a backslash where it is too long, as a shell
// reads it.
std::string example_lines(const Example& example)
{
    // Split at blanks without regard to quotes, so an argument in an example of the table must not
    // contain a blank.
    std::vector<std::string> words{"pfx-converter-cli"};
    for (std::string_view rest = example.arguments; !rest.empty();) {
        const std::size_t end = std::min(rest.find(' '), rest.size());
        words.emplace_back(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    // The redirection stays whole on its line.
    if (!example.stdin_from.empty())
        words.push_back("< " + std::string(example.stdin_from));
    constexpr std::size_t indent = 2;
    constexpr std::size_t continued = 6;
    std::string out(indent, ' ');
    std::size_t length = indent;
    for (const std::string& word : words) {
        // The 2 keeps room for the blank and backslash that would end the line if another word
        // follows. At column 70 a word of seven letters would need 70 + 1 + 7 + 2 = 80 and moves
        // to the next line. The first test keeps the program's name on the first line.
        if (length > indent && length + 1 + word.size() + 2 > help_width) {
            out += " \\\n" + std::string(continued, ' ');
            length = continued;
        } else if (length > indent) {
            out += ' ';
            ++length;
        }
        out += word;
        length += word.size();
    }
    return out + "\n";
}

std::string option_lead(const OptionDeclaration& option)
{
    // The six blanks are as wide as "  -q, ", so the long names line up whether or not there is a
    // short one.
    return (option.short_name.empty() ? std::string("      ") : "  " + std::string(option.short_name) + ", ") +
           with_value(option);
}

// The option's help in the program's help: with the commands it goes with when not all of them take it.
std::string program_help_of(const OptionDeclaration& option)
{
    // Options for the whole program and those that only give an answer are not tied to a command,
    // so no command is named with them.
    if (option.answer != Answer::none || option.every_command)
        return option.help;
    // Each command once by its name; a form by its title where the command's first form does not take the option
    // (the switch that chooses a form goes with the command by name).
    std::vector<std::string> takers;
    // Commands whose plain form does not take the option. A form that lacks it is not recorded,
    // since the help speaks of commands by name.
    std::vector<std::string> others;
    const auto add = [](std::vector<std::string>& list, std::string name) {
        if (std::find(list.begin(), list.end(), name) == list.end())
            list.push_back(std::move(name));
    };
    const std::span<const CommandDeclaration> commands = declarations().commands;
    for (const CommandDeclaration& command : commands) {
        if (command.use_of(option) == nullptr && command.form != &option) {
            if (command.form == nullptr)
                add(others, std::string(command.name));
            continue;
        }
        const bool first_form_takes =
            std::any_of(commands.begin(), commands.end(), [&](const CommandDeclaration& each) {
                return each.name == command.name && each.form == nullptr && each.use_of(option) != nullptr;
            });
        add(takers, command.form == nullptr || command.form == &option || first_form_takes ? std::string(command.name)
                                                                                           : command.title());
    }
    // The plain upgrade does not take --in-place and so is put in `others`, while its second form
    // puts "upgrade" in `takers`. Removing it keeps the help from naming the command on both
    // sides.
    std::erase_if(others, [&takers](const std::string& name) {
        return std::find(takers.begin(), takers.end(), name) != takers.end();
    });
    if (others.empty())
        return option.help;
    // The shorter list is the one printed. --no-password is taken by five commands and missing in
    // one, which gives "(not with pack)"; --json is taken by two and missing in four, which gives
    // "info and audit: " in front of its help.
    if (others.size() < takers.size())
        return option.help + " (not with " + listed(others, "or") + ")";
    return listed(takers) + ": " + option.help;
}

// The options of `section` that `shows` lets through, each with its help, and each choice's note after the last
// of its options.
template <typename Shows, typename HelpOf>
std::string option_section(HelpSection section, Shows shows, HelpOf help_of,
                           const CommandDeclaration* command = nullptr)
{
    // Collected before anything is written, because the column depends on the widest lead, and
    // because the note of a choice depends on which option comes next among those shown.
    std::vector<const OptionDeclaration*> listed_here;
    for (const OptionDeclaration* option : declarations().options) {
        if (option->section == section && shows(*option))
            listed_here.push_back(option);
    }
    if (listed_here.empty())
        return {};
    std::size_t column = 0;
    for (const OptionDeclaration* option : listed_here)
        column = std::max(column, option_lead(*option).size() + 2);
    // The cap keeps one long option from pushing all descriptions to the right; entry() puts the
    // text of such an option on the next line.
    column = std::min<std::size_t>(column, 32);
    std::string out =
        section == HelpSection::passwords ? "Password (never taken from the command line):\n" : "Other options:\n";
    for (std::size_t index = 0; index < listed_here.size(); ++index) {
        const OptionDeclaration& option = *listed_here[index];
        out += entry(option_lead(option), help_of(option), column);
        // Compares with the following option shown, not with the following one declared, so the
        // note still appears when a command takes only some options of the choice.
        const bool last_of_choice = index + 1 == listed_here.size() || listed_here[index + 1]->choice != option.choice;
        const ChoiceDefault* own =
            command != nullptr && option.choice != nullptr ? command->default_of(*option.choice) : nullptr;
        // A command's own note replaces that of the choice, as for audit, where leaving out the
        // password asks nothing. In the program's help `command` is null and the general note is
        // used. The expression makes a new string, which the reference keeps alive to the end of
        // the round.
        const std::string& note = own != nullptr ? own->note : option.choice != nullptr ? option.choice->note : "";
        if (option.choice != nullptr && last_of_choice && !note.empty())
            out += paragraph(note, 2);
    }
    return out;
}

std::string command_lead(const CommandDeclaration& command)
{
    // Two blanks indent the commands in the list, and the title includes the switch of a form, so
    // the two forms of upgrade can be told apart.
    std::string lead = "  " + command.title();
    for (const ArgumentDeclaration& argument : command.arguments)
        lead += " " + std::string(argument.name);
    return lead;
}

std::string program_help()
{
    const Declarations& all = declarations();
    std::string out = "Usage: pfx-converter-cli COMMAND [OPTION]... FILE...\n";
    out += paragraph("Convert PKCS#12 bundles (.pfx, .p12) as the PFX Converter Tool window does, split them into PEM "
                     "files and pack PEM files into them.");
    out += "\nCommands:\n";
    // Not capped, unlike the options' column, so each command's text starts beside its name. The
    // widest lead, "  upgrade --in-place PATH...", has 28 characters, which puts the texts at
    // column 30.
    std::size_t column = 0;
    for (const CommandDeclaration& command : all.commands)
        column = std::max(column, command_lead(command).size() + 2);
    for (const CommandDeclaration& command : all.commands)
        out += entry(command_lead(command), command.help, column);
    // The program's help shows all declared options; program_help_of() adds which commands they
    // belong to.
    const auto every_option = [](const OptionDeclaration&) { return true; };
    out += "\n" + option_section(HelpSection::passwords, every_option, program_help_of);
    out += "\n" + option_section(HelpSection::other, every_option, program_help_of);
    out += "\n";
    out += paragraph("Options may stand before or after the files; '--' ends them. Files that hold the private key are "
                     "readable by their owner alone; every file is written in full or not at all.");
    out += "\n";
    out += paragraph("Errors are written to standard error as 'pfx-converter-cli: FILE: what happened'. Exit status: "
                     "0 done; 1 the input could not be loaded or the output not written, or the work was refused; 2 "
                     "wrong usage (a path that does not exist among them), for every command; 3 the input holds no "
                     "private key (nothing was written). audit: 0 no findings, 1 findings, 4 a file could not be "
                     "read. upgrade --in-place: 1 a file was refused, 4 a bundle could not be read. Ctrl-C during "
                     "audit or upgrade --in-place: 130, after the files done so far.");
    out += "\nExamples:\n";
    for (const CommandDeclaration& command : all.commands) {
        for (const Example& example : command.examples)
            out += example_lines(example);
    }
    return out;
}

std::string command_help(const CommandDeclaration& command)
{
    std::string usage = "Usage: pfx-converter-cli " + command.title() + " [OPTION]...";
    for (const ArgumentDeclaration& argument : command.arguments)
        usage += " " + std::string(argument.name);
    std::string out = usage + "\n";
    // The help texts in the table begin in lower case and have no full stop, to fit the command
    // list; here they are made into a sentence. The stop added first also means that front() has a
    // character to work on.
    std::string summary = command.help + ".";
    summary.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(summary.front())));
    out += paragraph(summary);
    // The switch of a form is not taken in this sense, so --in-place appears in the usage line,
    // through title(), and not among the options of that help.
    const auto taken = [&command](const OptionDeclaration& option) {
        return option.answer != Answer::none || option.every_command || command.use_of(option) != nullptr;
    };
    const auto help_of = [](const OptionDeclaration& option) { return option.help; };
    for (const HelpSection section : {HelpSection::passwords, HelpSection::other}) {
        // Passing the command makes its own notes for a choice count. A section without options
        // comes back empty and is left out together with its heading.
        const std::string options = option_section(section, taken, help_of, &command);
        if (!options.empty())
            out += "\n" + options;
    }
    if (!command.examples.empty()) {
        out += "\nExamples:\n";
        for (const Example& example : command.examples)
            out += example_lines(example);
    }
    return out;
}

}  // namespace

const OptionUse* CommandDeclaration::use_of(const OptionDeclaration& option) const
{
    // Compared by address, so `option` must be the declaration from the table and not a copy. The
    // result points into this command's own list and is null when the command does not take the
    // option, which callers test before they store through it.
    for (const OptionUse& use : options) {
        if (use.option == &option)
            return &use;
    }
    return nullptr;
}

const ChoiceDefault* CommandDeclaration::default_of(const OptionChoice& choice) const
{
    // Null means that the command says nothing of its own and the default and note of the choice
    // apply.
    for (const ChoiceDefault& own : defaults) {
        if (own.choice == &choice)
            return &own;
    }
    return nullptr;
}

std::string CommandDeclaration::title() const
{
    // The name as the user types it, with the switch that selects the form: "upgrade --in-place".
    // Without a form it is the bare name.
    return form == nullptr ? std::string(name) : std::string(name) + " " + std::string(form->name);
}

std::span<const CommandDeclaration> declared_commands()
{
    // The span refers to the static table, so callers may keep it.
    return declarations().commands;
}

std::span<const OptionDeclaration* const> declared_options()
{
    // Only the options recognised on this system, so on Windows --password-fd is not among them.
    return declarations().options;
}

ParsedCommandLine parse_command_line(std::span<const Argument> arguments, bool stdin_is_terminal,
                                     ProgramOptions* program)
{
    // The first loop only collects, because the command may depend on an option that stands after
    // the files, as in "upgrade exports --in-place". What can be judged without the command, such
    // as an unknown option or a malformed value, is refused within the loop, so the first such
    // mistake from the left is the one reported.
    const Declarations& all = declarations();
    std::vector<Argument> positional;
    std::vector<GivenOption> given;
    bool options_ended = false;

    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const Argument& argument = arguments[index];
        // A lone "-" is an argument, for standard input or output, and so is anything after "--",
        // even when it looks like an option. This is how a file whose name begins with a dash can
        // be named.
        if (options_ended || !starts_with(argument, "-") || is(argument, "-")) {
            positional.push_back(argument);
            continue;
        }
        if (is(argument, "--")) {
            options_ended = true;
            continue;
        }
        // "--option", or "--option=VALUE" for an option that takes a value.
        const OptionDeclaration* option = nullptr;
        bool value_joined = false;
        // The '=' is part of the comparison, so "--password-file=pw.txt" cannot be taken for a
        // longer or shorter name. An option without a value does not match when one is joined to
        // it, and "--json=1" ends as an unknown option.
        for (const OptionDeclaration* candidate : all.options) {
            if (is(argument, candidate->name) ||
                (!candidate->short_name.empty() && is(argument, candidate->short_name))) {
                option = candidate;
            } else if (candidate->value != ValueKind::none &&
                       starts_with(argument, std::string(candidate->name) + "=")) {
                option = candidate;
                value_joined = true;
            }
        }
        // The guards come before the general message, because that one quotes the argument.
        if (option == nullptr) {
            for (const PasswordGuard& guard : password_guards) {
                if (starts_with(argument, guard.prefix))
                    return UsageError{std::string(guard.message)};
            }
            return UsageError{"unknown option '" + shown(argument) + "'"};
        }
        // Looks only at what stood before it: "upgrade --help" shows the help of upgrade, and
        // "--help upgrade" that of the program, as does an unknown command. No options are passed
        // to find_command(), since help_text() prints all forms of the name.
        if (option->answer == Answer::help) {
            const CommandDeclaration* command = positional.empty() ? nullptr : find_command(positional.front());
            return ShowHelp{command == nullptr ? std::string() : std::string(command->name)};
        }
        if (option->answer == Answer::version)
            return ShowVersion{};
        // Takes effect as it is read, so it holds even when a later argument is refused. A caller
        // that passes no ProgramOptions has the option accepted without effect.
        if (option->every_command) {
            if (program != nullptr)
                option->store_program(*program);
            continue;
        }
        GivenOption current{option};
        if (option->value != ValueKind::none) {
            // The next argument is taken as the value whatever it looks like, even when it begins
            // with a dash, and the loop then skips it. At the end of the line the value stays
            // empty, and read_value() reports what is needed.
            Argument value;
            // Skips the name and the '=': for "--name=web" that is 6 + 1 characters, leaving
            // "web".
            if (value_joined)
                value = argument.substr(option->name.size() + 1);
            else if (index + 1 < arguments.size())
                value = arguments[++index];
            if (std::optional<UsageError> error = read_value(current, value))
                return *error;
        }
        given.push_back(std::move(current));
    }

    if (positional.empty())
        return UsageError{"missing command (" + command_names("or") + ")"};
    // All options are known by now, so the right form is found wherever its switch stood.
    const CommandDeclaration* command = find_command(positional.front(), given);
    if (command == nullptr)
        return UsageError{"unknown command '" + shown(positional.front()) + "' (use " + command_names("or") + ")"};
    const std::span<const Argument> files = std::span<const Argument>(positional).subspan(1);
    // The last argument may take several files, so the count is then a minimum. pack has two
    // arguments and accepts "out.pfx key.pem cert.pem", three files; pem also has two and accepts
    // exactly two.
    const bool open_ended = !command->arguments.empty() && command->arguments.back().kind == ArgumentKind::inputs;
    if (open_ended ? files.size() < command->arguments.size() : files.size() != command->arguments.size())
        return UsageError{"'" + command->title() + "' takes " + std::string(command->arguments_in_words)};
    // Has to come before the loops below, which follow use_of() without testing for null.
    for (const GivenOption& option : given) {
        if (option.option != command->form && command->use_of(*option.option) == nullptr)
            return UsageError{misfit(*command, *option.option)};
    }
    // Two options of one choice, unless the command keeps them all.
    for (std::size_t later = 0; later < given.size(); ++later) {
        // The form's switch has no use in the command, so it is tested before use_of() is
        // followed. Giving the same option twice is allowed: the values are stored in order, and
        // for a single field the later one replaces the earlier.
        const OptionDeclaration* option = given[later].option;
        if (option->choice == nullptr || option == command->form || command->use_of(*option)->keeps_every_choice)
            continue;
        for (std::size_t earlier = 0; earlier < later; ++earlier) {
            if (given[earlier].option->choice != option->choice || given[earlier].option == option)
                continue;
            // Names the whole choice as declared, not only the two options that clash, so the user
            // sees what there is to choose from.
            std::vector<std::string> names;
            for (const OptionDeclaration* other : declarations().options) {
                if (other->choice == option->choice)
                    names.emplace_back(other->name);
            }
            return UsageError{"choose one of " + listed(names)};
        }
    }
    // Comes after the checks of count and fit, on which it relies, and before anything is stored:
    // assign() for a single target takes the first of the list and leaves it to this call to
    // refuse more.
    if (std::optional<UsageError> error = impossible(*command, files, given, stdin_is_terminal))
        return *error;

    // A copy, so the table stays as it was for the next call. It already holds the struct of the
    // right command, with the defaults for what is not given.
    Invocation invocation = command->blank;
    // Files beyond the number of arguments all go to the last one. For pack, file 0 is stored as
    // OUTPUT and files 1, 2 and 3 as INPUT. A command without arguments would have no files here,
    // so the subtraction is not reached.
    for (std::size_t index = 0; index < files.size(); ++index)
        command->arguments[std::min(index, command->arguments.size() - 1)].store(invocation, files[index]);
    // Stored in the order given, which decides the order in which several passwords are tried.
    for (const GivenOption& option : given) {
        if (option.option != command->form)
            command->use_of(*option.option)->store(invocation, option);
    }
    return invocation;
}

std::string help_text(std::string_view command)
{
    // Every form of the command, one after another.
    std::string out;
    // "upgrade" collects two texts, separated by an empty line. An empty or unknown name matches
    // no command and leads to the help of the whole program below.
    for (const CommandDeclaration& declared : declarations().commands) {
        if (declared.name == command)
            out += (out.empty() ? "" : "\n") + command_help(declared);
    }
    return out.empty() ? program_help() : out;
}

}  // namespace pfx::cli
