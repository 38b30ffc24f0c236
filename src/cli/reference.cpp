/*
 * Builds man pages, README tables and shell completions as strings, which the caller prints. All
 * but the window's page, fixed text apart from the version, walk the declared commands and options
 * or the audit rule tables, so a declaration changed there shows up in the output. Small helpers
 * come first: some decide which options belong to which command and what an option's value may be,
 * others make a text fit for roff, a shell or a Markdown cell. The generators keep no state
 * between calls and can run in any order. A command entry with a non-null form is a variant of a
 * command, skipped where each name must appear once.
 */
#include "reference.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "audit/findings.h"
#include "audit/targets.h"
#include "command_line.h"
#include "text/text.h"

namespace pfx::cli {

namespace {

// Text for roff: backslashes and dashes escaped, and no line that starts as a request would.
std::string roff(std::string_view text)
{
    std::string out;
    for (const char character : text) {
        // A bare backslash would begin a roff escape, and a bare dash may be set as a typographic
        // hyphen, which breaks options copied from the page. The name "--out" becomes "\-\-out".
        // Text that already holds roff markup must not pass through here, or its backslashes would
        // be printed.
        if (character == '\\')
            out += "\\e";
        else if (character == '-')
            out += "\\-";
        else
            out += character;
    }
    // At the start of a line a dot or an apostrophe begins a roff request; the zero-width \& in
    // front prevents that, so ".pfx" becomes "\&.pfx". Only the first character is looked at, so
    // pass text without line breaks.
    if (!out.empty() && (out.front() == '.' || out.front() == '\''))
        out.insert(0, "\\&");
    return out;
}

// A description for the shells' completion: its first clause, of characters no shell's quoting gives a meaning.
std::string short_description(std::string_view help)
{
    std::string out;
    for (std::size_t index = 0; index < help.size(); ++index) {
        const char character = help[index];
        // A dot ends the sentence only at the end of the text or before a space: "Write X.509
        // files. More" gives "Write X.509 files", with the dot inside X.509 kept.
        const bool sentence_ends = character == '.' && (index + 1 == help.size() || help[index + 1] == ' ');
        // The colon must stop the text as well, because zsh splits "name:description" and its
        // argument specifications at colons.
        if (character == ';' || character == '(' || character == ':' || sentence_ends)
            break;
        // Other characters are dropped, not escaped: "bundle's" becomes "bundles", so the result
        // can stand between single quotes in zsh and fish and between brackets in a zsh
        // specification. The cast matters because std::isalnum is undefined for a negative char.
        if (std::isalnum(static_cast<unsigned char>(character)) != 0 || character == ' ' || character == ',' ||
            character == '-' || character == '#' || character == '/' || character == '.')
            out += character;
    }
    // Stopping at a bracket leaves the space before it: "Convert it (slowly)" has given "Convert
    // it " by now.
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// The names of the commands that take `option`, each once: the switch of a form goes with its command.
std::vector<std::string> takers_of(const OptionDeclaration& option)
{
    std::vector<std::string> names;
    for (const CommandDeclaration& command : declared_commands()) {
        // The form is compared by address, so `option` must be the declared object itself; a copy
        // of it would not match.
        if (command.use_of(option) == nullptr && command.form != &option)
            continue;
        const std::string name(command.name);
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    return names;
}

// The command names, each once, in the order of the help.
std::vector<std::string> command_names()
{
    std::vector<std::string> names;
    for (const CommandDeclaration& command : declared_commands()) {
        // Forms share the list with the commands, and naming them here would repeat a command in
        // the completions.
        if (command.form == nullptr)
            names.emplace_back(command.name);
    }
    return names;
}

// Whether `option` goes with the command `name` (any of its forms), or with every command.
bool goes_with(const OptionDeclaration& option, std::string_view name)
{
    // Options with an answer of their own, and those marked for every command, are not looked up
    // among the commands. cli_man_page and fish_completion test the opposite of this condition to
    // decide whether to name the takers; keep them in step.
    if (option.answer != Answer::none || option.every_command)
        return true;
    const std::vector<std::string> takers = takers_of(option);
    return std::find(takers.begin(), takers.end(), name) != takers.end();
}

bool takes_a_file(const OptionDeclaration& option)
{
    return option.value == ValueKind::file;
}

// The words an option's value is one of, separated by spaces, for the shells to offer; empty where the value is
// free text or a file.
std::string value_words(const OptionDeclaration& option)
{
    std::string words;
    const auto add = [&](std::string_view word) { words += (words.empty() ? "" : " ") + std::string(word); };
    if (option.value == ValueKind::layout) {
        // This list is written out by hand: a layout added to SplitLayout is offered by the shells
        // only once it is added here too. The targets below come from audit::all_targets and need
        // no such care.
        for (const SplitLayout layout : {SplitLayout::certbot, SplitLayout::nginx, SplitLayout::apache,
                                         SplitLayout::haproxy, SplitLayout::kubernetes, SplitLayout::aws_acm})
            add(layout_name(layout));
    } else if (option.value == ValueKind::targets) {
        for (const audit::Target target : audit::all_targets)
            add(audit::target_name(target));
    }
    return words;
}

// The placeholder for an option's value, empty when it takes none. The man page prints it without
// roff() and zsh puts it between colons, so a new placeholder must hold no backslash, dash, colon
// or single quote.
std::string value_name(const OptionDeclaration& option)
{
    // Without a default label, a compiler that warns about unhandled enumerators can point at a
    // ValueKind added later; the return after the switch covers values outside the enumeration.
    switch (option.value) {
    case ValueKind::none: return {};
    case ValueKind::file: return "FILE";
    case ValueKind::seconds:
    case ValueKind::days:
    case ValueKind::descriptor: return "N";
    case ValueKind::suffix: return "SUFFIX";
    case ValueKind::layout: return "LAYOUT";
    case ValueKind::name: return "NAME";
    case ValueKind::variable: return "VAR";
    case ValueKind::targets: return "TARGET[,TARGET...]";
    }
    return {};
}

// A paragraph of the program's help that starts with `start`, its lines joined again.
std::string help_paragraph(std::string_view start)
{
    const std::string help = help_text();
    const std::size_t at = help.find(start);
    // If the help no longer holds these words the result is empty, and the man page's EXIT STATUS
    // section has no text. Rewording the start of that paragraph in the help means changing the
    // caller as well.
    if (at == std::string::npos)
        return {};
    // When no blank line follows, find gives npos; npos - at is still larger than what is left, so
    // substr takes the text to its end.
    std::string text = help.substr(at, help.find("\n\n", at) - at);
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// What upgrade and pack write for a target, in words.
std::string written_text(const Pkcs12Protection& protection)
{
    const std::string cipher = protection.encryption == NID_pbe_WithSHA1And3_Key_TripleDES_CBC ? "3DES"
                               : protection.encryption == NID_aes_256_cbc ? "AES-256-CBC under PBES2"
                                                                          : "another cipher";
    // The kind of MAC is tested before its digest, since SHA-256 can occur with either kind. The
    // key length in the PBMAC1 words is fixed text, not read from `protection`, so it must be
    // changed by hand if the written parameters change.
    const std::string mac =
        protection.mac == Pkcs12Protection::Mac::pbmac1
            ? (protection.mac_digest == NID_sha256 ? "a PBMAC1 MAC (PBKDF2-HMAC-SHA-256, a 32-byte key, HMAC-SHA-256)"
                                                   : "a PBMAC1 MAC")
        : protection.mac_digest == NID_sha1   ? "a SHA-1 MAC"
        : protection.mac_digest == NID_sha256 ? "a SHA-256 MAC"
                                              : "another MAC";
    return cipher + ", " + mac + ", " + group_thousands(protection.iterations) + " iterations, " +
           std::to_string(protection.encryption_salt_length) + "-byte salts";
}

// A cell of a Markdown table: nothing in the tables' words is Markdown but their `code`.
std::string cell(std::string_view text)
{
    // Each cell closes itself and the row's caller writes the first bar: "| `x` |" followed by
    // cell("y") gives "| `x` | y |". The text is not escaped, so it must hold no bar and no line
    // break.
    return " " + std::string(text) + " |";
}

}  // namespace

std::string readme_findings_table()
{
    // The heading, the separator line and the cells of each row must keep the same number of
    // columns, three here; a new column has to be added to all of them.
    std::string out = "| finding | what it means | what to do |\n| --- | --- | --- |\n";
    for (const audit::FindingRule& rule : audit::finding_rules())
        out += "| `" + std::string(rule.name) + "` |" + cell(rule.means) + cell(rule.to_do) + "\n";
    return out;
}

std::string readme_targets_table()
{
    // Six columns, matched by the name and five cells below. "written for it" is worked out from
    // the protection settings by written_text, so it follows what the rule writes.
    std::string out = "| target | where | rule | written for it | source | how sure |\n"
                      "| --- | --- | --- | --- | --- | --- |\n";
    for (const audit::TargetRule& rule : audit::target_rules()) {
        out += "| `" + std::string(rule.name) + "` |" + cell(rule.where) + cell(rule.asks) +
               cell(written_text(rule.writes)) + cell(rule.source) + cell(audit::sureness_name(rule.sureness)) + "\n";
    }
    return out;
}

std::string cli_man_page(std::string_view version)
{
    // The version goes into the quoted argument of .TH as it is, so it must hold no double quote.
    // Literal text in this function is escaped by hand, while declared text goes through roff().
    std::string out =
        ".TH PFX-CONVERTER-CLI 1 \"\" \"pfx-converter-cli " + std::string(version) + "\" \"User Commands\"\n";
    out += ".SH NAME\npfx\\-converter\\-cli \\- convert, split, pack, audit and upgrade PKCS#12 bundles\n";
    out += ".SH SYNOPSIS\n";
    // Forms are kept here, unlike in the completions, so each variant gets its own synopsis line.
    // The .br after it stops roff from filling the lines into one paragraph.
    for (const CommandDeclaration& command : declared_commands()) {
        std::string line = "\\fBpfx\\-converter\\-cli " + roff(command.title()) + "\\fR [\\fIOPTION\\fR]...";
        for (const ArgumentDeclaration& argument : command.arguments)
            line += " \\fI" + roff(argument.name) + "\\fR";
        out += line + "\n.br\n";
    }
    out += ".SH DESCRIPTION\nConvert PKCS#12 bundles (.pfx, .p12) as the PFX Converter Tool window does, split them "
           "into PEM files and pack PEM files into them. Messages go to standard error; standard output carries "
           "only what was asked for.\n";
    out += ".SH COMMANDS\n";
    for (const CommandDeclaration& command : declared_commands()) {
        std::string lead = "\\fB" + roff(command.title()) + "\\fR";
        for (const ArgumentDeclaration& argument : command.arguments)
            lead += " \\fI" + roff(argument.name) + "\\fR";
        // .TP takes the next line as the tag and what follows as the indented text, so the lead
        // must stay on one line. Help texts are declared without a final dot, which is added here.
        out += ".TP\n" + lead + "\n" + roff(command.help) + ".\n";
    }
    out += ".SH OPTIONS\n";
    for (const OptionDeclaration* option : declared_options()) {
        std::string lead = option->short_name.empty() ? std::string() : "\\fB" + roff(option->short_name) + "\\fR, ";
        lead += "\\fB" + roff(option->name) + "\\fR";
        if (option->value != ValueKind::none)
            lead += " \\fI" + value_name(*option) + "\\fR";
        std::string text = option->help;
        // Only options tied to particular commands get the list of takers: for the takers a and b,
        // " (a, b)" is added to the help before roff() escapes the whole.
        if (option->answer == Answer::none && !option->every_command) {
            const std::vector<std::string> takers = takers_of(*option);
            std::string names;
            for (std::size_t index = 0; index < takers.size(); ++index)
                names += (index == 0 ? "" : ", ") + takers[index];
            text += " (" + names + ")";
        }
        out += ".TP\n" + lead + "\n" + roff(text) + ".\n";
        if (option->choice != nullptr && !option->choice->note.empty()) {
            const auto& options = declared_options();
            // The note of a choice is written once, after the last of its options: if A and B
            // share a choice and C does not, it follows B. This relies on the options of a choice
            // standing next to each other in the declarations. `option` comes from the same list,
            // so find succeeds and the step past it is valid.
            const auto next = std::find(options.begin(), options.end(), option) + 1;
            if (next == options.end() || (*next)->choice != option->choice)
                out += ".IP\n" + roff(option->choice->note) + "\n";
        }
    }
    out += ".SH FINDINGS\nWhat audit reports of a bundle, and info with it.\n";
    for (const audit::FindingRule& rule : audit::finding_rules())
        out += ".TP\n\\fB" + roff(rule.name) + "\\fR\n" + roff(rule.means) + "; " + roff(rule.to_do) + ".\n";
    out += ".SH TARGETS\nWhere a bundle is going, for \\fB\\-\\-target\\fR: what a bundle must satisfy to import "
           "there.\n";
    for (const audit::TargetRule& rule : audit::target_rules()) {
        out += ".TP\n\\fB" + roff(rule.name) + "\\fR\n" + roff(rule.where) + ": " + roff(rule.asks) + " (" +
               roff(audit::sureness_name(rule.sureness)) + ").\n";
    }
    out += ".SH \"EXIT STATUS\"\n" + roff(help_paragraph("Errors are written")) + "\n";
    out += ".SH EXAMPLES\n";
    for (const CommandDeclaration& command : declared_commands()) {
        for (const Example& example : command.examples) {
            // .nf and .fi switch line filling off and on again, so that an example stays on one
            // line as it would be typed. Input read from a file is shown as a redirection.
            out += ".PP\n.nf\npfx\\-converter\\-cli " + roff(example.arguments) +
                   (example.stdin_from.empty() ? "" : " < " + roff(example.stdin_from)) + "\n.fi\n";
        }
    }
    out += ".SH \"SEE ALSO\"\n\\fBpfx\\-converter\\fR(1), \\fBopenssl\\-pkcs12\\fR(1)\n";
    return out;
}

std::string window_man_page(std::string_view version)
{
    // Nothing here passes through roff(): dashes in names are escaped in the literals, and new
    // text must be written the same way.
    std::string out = ".TH PFX-CONVERTER 1 \"\" \"pfx-converter " + std::string(version) + "\" \"User Commands\"\n";
    out += ".SH NAME\npfx\\-converter \\- the PFX Converter Tool window: PKCS#12 bundles to PEM or an upgraded "
           "PKCS#12\n";
    out += ".SH SYNOPSIS\n\\fBpfx\\-converter\\fR\n";
    out += ".SH DESCRIPTION\nType the path of a bundle (or press Browse, or drop it on the window), type its password "
           "(empty for none), and press Convert to PEM or Convert to PFX v3, then name the output file. Every "
           "result is reported in a message box. Files that hold the private key are readable by their owner "
           "alone.\n.PP\nThe program takes no arguments and ignores any it is given, Qt's own among them; the "
           "platform is chosen through the environment (\\fBQT_QPA_PLATFORM\\fR). It reads no settings and keeps "
           "nothing between runs.\n";
    out += ".SH \"SEE ALSO\"\n\\fBpfx\\-converter\\-cli\\fR(1), the command line of the same conversions\n";
    return out;
}

std::string bash_completion()
{
    // The generated function takes the first word before the cursor that does not begin with a
    // dash as the command, then looks at the previous word, since an option waiting for its value
    // decides the completion alone and returns.
    std::string out = "# bash completion for pfx-converter-cli, made from its declarations.\n"
                      "_pfx_converter_cli() {\n"
                      "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} command= word\n"
                      "    for word in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n"
                      "        case $word in -*) ;; *) command=$word; break ;; esac\n"
                      "    done\n"
                      "    case $prev in\n";
    // Options that take files and those that take free values are gathered into one case pattern
    // each, such as "--a|--b", while an option with a fixed set of words gets a line of its own.
    std::string files, values;
    for (const OptionDeclaration* option : declared_options()) {
        if (takes_a_file(*option))
            files += (files.empty() ? "" : "|") + std::string(option->name);
        else if (!value_words(*option).empty())
            out += "        " + std::string(option->name) + ") COMPREPLY=($(compgen -W \"" + value_words(*option) +
                   "\" -- \"$cur\")); return ;;\n";
        else if (option->value != ValueKind::none)
            values += (values.empty() ? "" : "|") + std::string(option->name);
    }
    // Both patterns are written without a test for emptiness, so the declarations must hold at
    // least one option of each sort; an empty pattern is a syntax error in bash.
    out += "        " + files + ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
    out += "        " + values + ") COMPREPLY=(); return ;;\n";
    out += "    esac\n    local options\n    case $command in\n";
    for (const std::string& name : command_names()) {
        std::string options;
        for (const OptionDeclaration* option : declared_options()) {
            if (!goes_with(*option, name))
                continue;
            options += (options.empty() ? "" : " ") + std::string(option->name);
            if (!option->short_name.empty())
                options += " " + std::string(option->short_name);
        }
        out += "        " + name + ") options=\"" + options + "\" ;;\n";
    }
    std::string commands;
    for (const std::string& name : command_names())
        commands += (commands.empty() ? "" : " ") + name;
    std::string everywhere;
    for (const OptionDeclaration* option : declared_options()) {
        if (option->answer != Answer::none || option->every_command)
            everywhere += (everywhere.empty() ? "" : " ") + std::string(option->name);
    }
    // Until a known command is on the line, the commands and the options valid everywhere are
    // offered. This branch returns, so the code after esac runs only with $options set.
    out += "        *) COMPREPLY=($(compgen -W \"" + commands + " " + everywhere +
           "\" -- \"$cur\")); return ;;\n    esac\n";
    // With a command known, a word that begins with a dash is completed from its options and
    // anything else as a file name.
    out += "    if [[ $cur == -* ]]; then\n        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
           "    else\n        COMPREPLY=($(compgen -f -- \"$cur\"))\n    fi\n}\n"
           "complete -o filenames -F _pfx_converter_cli pfx-converter-cli\n";
    return out;
}

std::string zsh_completion()
{
    std::string out = "#compdef pfx-converter-cli\n# zsh completion for pfx-converter-cli, made from its "
                      "declarations.\n_pfx_converter_cli() {\n    local -a commands\n    commands=(\n";
    for (const CommandDeclaration& command : declared_commands()) {
        if (command.form == nullptr)
            out += "        '" + std::string(command.name) + ":" + short_description(command.help) + "'\n";
    }
    // In zsh the program is word 1, so CURRENT == 2 is the place of the command, and $words[2]
    // selects its options afterwards.
    out += "    )\n    if (( CURRENT == 2 )); then\n        _describe command commands\n        return\n    fi\n"
           "    case $words[2] in\n";
    for (const std::string& name : command_names()) {
        out += "        " + name + ")\n            _arguments";
        for (const OptionDeclaration* option : declared_options()) {
            if (!goes_with(*option, name))
                continue;
            // The part after the description is ":message:action": _files completes paths, a list
            // in parentheses offers its words, and a single space shows the message without
            // offering matches. An option without a value must get no such part, or zsh would wait
            // for one.
            const std::string value = option->value == ValueKind::none ? ""
                                      : takes_a_file(*option)          ? ":" + value_name(*option) + ":_files"
                                      : !value_words(*option).empty()
                                          ? ":" + value_name(*option) + ":(" + value_words(*option) + ")"
                                          : ":" + value_name(*option) + ": ";
            // The leading star lets an option be given more than once. The line continuation comes
            // before each specification, so the last one leaves no stray backslash.
            out += " \\\n                '*" + std::string(option->name) + "[" + short_description(option->help) + "]" +
                   value + "'";
        }
        out += " \\\n                '*:file:_files'\n            ;;\n";
    }
    // When zsh autoloads the file, its first run only defines the function; this call makes that
    // first completion work too.
    out += "    esac\n}\n_pfx_converter_cli \"$@\"\n";
    return out;
}

std::string fish_completion()
{
    // -f turns file names off for the whole program; the options that take a file and the loop at
    // the end turn them on again with -F.
    std::string out = "# fish completion for pfx-converter-cli, made from its declarations.\n"
                      "complete -c pfx-converter-cli -f\n";
    std::string all;
    for (const std::string& name : command_names())
        all += (all.empty() ? "" : " ") + name;
    for (const CommandDeclaration& command : declared_commands()) {
        // The condition holds until one of the commands has been typed, so a second command is not
        // offered after the first.
        if (command.form == nullptr)
            out += "complete -c pfx-converter-cli -n 'not __fish_seen_subcommand_from " + all + "' -a " +
                   std::string(command.name) + " -d '" + short_description(command.help) + "'\n";
    }
    for (const OptionDeclaration* option : declared_options()) {
        std::string condition;
        if (option->answer == Answer::none && !option->every_command) {
            std::string takers;
            for (const std::string& name : takers_of(*option))
                takers += " " + name;
            condition = " -n '__fish_seen_subcommand_from" + takers + "'";
        }
        // fish wants names without dashes: substr(2) makes "--name" into "name", and substr(1)
        // below makes "-n" into "n". Declared names must therefore keep their dashes.
        std::string line = "complete -c pfx-converter-cli" + condition + " -l " + std::string(option->name.substr(2));
        if (!option->short_name.empty())
            line += " -s " + std::string(option->short_name.substr(1));
        // -r demands a value and -F allows files for it; -x demands one and rules files out, with
        // -a listing the words where they are known. A plain switch gets none of these.
        if (takes_a_file(*option))
            line += " -r -F";
        else if (!value_words(*option).empty())
            line += " -x -a '" + value_words(*option) + "'";
        else if (option->value != ValueKind::none)
            line += " -x";
        out += line + " -d '" + short_description(option->help) + "'\n";
    }
    for (const std::string& name : command_names())
        out += "complete -c pfx-converter-cli -n '__fish_seen_subcommand_from " + name + "' -F\n";
    return out;
}

}  // namespace pfx::cli
