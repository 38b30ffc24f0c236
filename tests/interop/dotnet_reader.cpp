/*
 * Runs the .NET reader once over a whole list of bundles and turns its standard output into a map
 * from file name to verdict. Where PFX_DOTNET_READER is not defined, no process is started and the
 * map stays empty.
 */
#include "dotnet_reader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "child_process.h"

namespace pfx::test {

std::map<std::string, std::string> dotnet_reads(const std::vector<std::filesystem::path>& bundles,
                                                const std::filesystem::path& password_file, bool limits)
{
    std::map<std::string, std::string> said;
#ifdef PFX_DOTNET_READER
    std::vector<std::filesystem::path> arguments{PFX_DOTNET_READER};
    if (!limits)
        arguments.emplace_back("--no-limits");
    arguments.push_back(password_file);
    arguments.insert(arguments.end(), bundles.begin(), bundles.end());
    const ProcessResult read =
        run_process(PFX_DOTNET, arguments, {}, {{"DOTNET_CLI_TELEMETRY_OPTOUT", "1"}, {"DOTNET_NOLOGO", "1"}});
    EXPECT_EQ(read.exit_code, 0) << read.err;
    std::size_t start = 0;
    while (start < read.out.size()) {
        // The last line may lack its newline: find() then gives npos, and min() turns that into
        // the end of the text.
        const std::size_t end = std::min(read.out.find('\n', start), read.out.size());
        const std::string line = read.out.substr(start, end - start);
        // Cut at the first ": ", so "a.pfx: refused X: y" is stored as "a.pfx" with "refused X:
        // y".
        if (const std::size_t colon = line.find(": "); colon != std::string::npos)
            said[line.substr(0, colon)] = line.substr(colon + 2);
        start = end + 1;
    }
#else
    (void)bundles, (void)password_file, (void)limits;
#endif
    return said;
}

}  // namespace pfx::test
