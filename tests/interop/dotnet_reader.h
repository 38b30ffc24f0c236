// .NET's X509CertificateLoader as a reader in the tests: tests/dotnet, built with the build where the .NET SDK is
// installed. One run of it reads every bundle it is given.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace pfx::test {

// What the reader said of each bundle, by file name: "loaded key=... certificates=N subjects=..." or "refused
// EXCEPTION: ...". Under the loader's default limits, or none (`limits` false). Empty where the reader was not
// built.
std::map<std::string, std::string> dotnet_reads(const std::vector<std::filesystem::path>& bundles,
                                                const std::filesystem::path& password_file, bool limits = true);

}  // namespace pfx::test
