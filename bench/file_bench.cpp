// What a write costs in the file layer: one key file written over an existing one, in a folder of 0 to 10,000
// other files (each write lists the folder for temporary files a killed run left), and split's set of four.
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "files/file_io.h"
#include "fixtures.h"

namespace {

using namespace pfx;

const std::string key(1700, 'k');

void BM_WriteOutputFile(benchmark::State& state)
{
    const std::filesystem::path folder = test::temporary_directory();
    for (std::int64_t index = 0; index < state.range(0); ++index)
        test::write_bytes(folder / ("other-" + std::to_string(index) + ".pem"), "x");
    for (auto _ : state)
        static_cast<void>(write_output_file(folder / "privkey.pem", test::as_bytes(key), FileAccess::owner_only));
    std::filesystem::remove_all(folder);
}

void BM_WriteFileSet(benchmark::State& state)
{
    const std::filesystem::path folder = test::temporary_directory();
    const OutputFile files[] = {
        {folder / "privkey.pem", test::as_bytes(key), FileAccess::owner_only},
        {folder / "cert.pem", test::as_bytes(key), FileAccess::usual},
        {folder / "chain.pem", test::as_bytes(key), FileAccess::usual},
        {folder / "fullchain.pem", test::as_bytes(key), FileAccess::usual},
    };
    for (auto _ : state)
        static_cast<void>(write_file_set(files));
    std::filesystem::remove_all(folder);
}

}  // namespace

BENCHMARK(BM_WriteOutputFile)->ArgName("other_files")->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteFileSet)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
