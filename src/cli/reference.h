// The program's reference for man and the shells, made at build time from the declarations of its commands and
// options (command_line.h), so that no second copy of them is kept in step by hand.
#pragma once

#include <string>
#include <string_view>

namespace pfx::cli {

// pfx-converter-cli(1), in man's roff. `version` is the program's.
std::string cli_man_page(std::string_view version);

// pfx-converter(1), the window's page. `version` is the program's.
std::string window_man_page(std::string_view version);

// The README's tables, made from the program's tables of rules: the findings of audit and info (name, what it
// means, what to do), and the import targets of --target ("Where is it going?").
std::string readme_findings_table();
std::string readme_targets_table();

// Completion of commands, options and files for bash, zsh and fish.
std::string bash_completion();
std::string zsh_completion();
std::string fish_completion();

}  // namespace pfx::cli
