// Running a program as a separate process, as a user or a script would, with its streams captured.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace pfx::test {

struct ProcessResult {
    int exit_code = -1;  // -1 when the program could not be started or did not end normally
    std::string out;     // everything it wrote to standard output
    std::string err;     // everything it wrote to standard error
};

// Runs `program` (a path, or a name looked up in PATH) with `arguments` (each passed as it is, no shell), feeds it
// `input` on standard input and then closes it, and waits for it to end. `environment` adds or replaces variables of
// this process's environment for the child. One implementation per system (child_process_posix.cpp,
// child_process_windows.cpp).
ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::filesystem::path>& arguments,
                          const std::string& input = {},
                          const std::vector<std::pair<std::string, std::string>>& environment = {});

// The full path of `name` found in the folders of PATH, or an empty path when it is not there.
std::filesystem::path find_program(const std::string& name);

}  // namespace pfx::test
