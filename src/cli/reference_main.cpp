// Writes one piece of the program's reference to standard output, for the build: "man", "window-man", "bash",
// "zsh" or "fish"; or one of the README's tables, "findings" or "targets".
#include <iostream>
#include <string_view>

#include "reference.h"

int main(int argc, char* argv[])
{
    const std::string_view what = argc == 2 ? argv[1] : "";
    if (what == "man")
        std::cout << pfx::cli::cli_man_page(PFX_CONVERTER_VERSION);
    else if (what == "window-man")
        std::cout << pfx::cli::window_man_page(PFX_CONVERTER_VERSION);
    else if (what == "bash")
        std::cout << pfx::cli::bash_completion();
    else if (what == "zsh")
        std::cout << pfx::cli::zsh_completion();
    else if (what == "fish")
        std::cout << pfx::cli::fish_completion();
    else if (what == "findings")
        std::cout << pfx::cli::readme_findings_table();
    else if (what == "targets")
        std::cout << pfx::cli::readme_targets_table();
    else {
        std::cerr << "usage: pfx-cli-reference man|window-man|bash|zsh|fish|findings|targets\n";
        return 2;
    }
    return std::cout.good() ? 0 : 1;
}
