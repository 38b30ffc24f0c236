// The core's three steps over bundles of 1 to 5,000 certificates, legacy and modern: open (MAC, decryption,
// certificates), the PEM bundle, and re-encoding (at the bundles' own 2,048 iterations, so that the count of
// certificates shows; and once at the upgrade's real 300,000).
#include <map>

#include <benchmark/benchmark.h>

#include "bench_bundles.h"
#include "fixtures.h"
#include "pem/pem_bundle.h"
#include "pkcs12/pfx_encode.h"
#include "pkcs12/pfx_open.h"

namespace {

using namespace pfx;

const std::string& bundle(const benchmark::State& state)
{
    static std::map<std::pair<int, bool>, std::string> made;
    const auto key = std::pair{static_cast<int>(state.range(1)), state.range(0) == 1};
    auto found = made.find(key);
    if (found == made.end())
        found = made.emplace(key, bench::make_bundle(key.first, key.second)).first;
    return found->second;
}

void certificates_per_second(benchmark::State& state)
{
    state.counters["certificates"] =
        benchmark::Counter(static_cast<double>(state.iterations() * state.range(1)), benchmark::Counter::kIsRate);
}

void BM_Open(benchmark::State& state)
{
    const std::string& der = bundle(state);
    const std::optional<SecretBytes> password(SecretBytes(bench::password));
    for (auto _ : state)
        benchmark::DoNotOptimize(open_pfx(test::as_bytes(der), password));
    certificates_per_second(state);
}

void BM_PemBundle(benchmark::State& state)
{
    const PfxContents contents = open_pfx(test::as_bytes(bundle(state)), SecretBytes(bench::password));
    for (auto _ : state)
        benchmark::DoNotOptimize(pem_bundle(contents));
    certificates_per_second(state);
}

void BM_Encode(benchmark::State& state)
{
    const PfxContents contents = open_pfx(test::as_bytes(bundle(state)), SecretBytes(bench::password));
    const std::optional<SecretBytes> password(SecretBytes(bench::password));
    for (auto _ : state)
        benchmark::DoNotOptimize(encode_pfx(contents, password, Pkcs12Protection{.iterations = 2048}));
    certificates_per_second(state);
}

void BM_UpgradeStrongest(benchmark::State& state)
{
    const PfxContents contents = open_pfx(test::as_bytes(bundle(state)), SecretBytes(bench::password));
    const std::optional<SecretBytes> password(SecretBytes(bench::password));
    for (auto _ : state)
        benchmark::DoNotOptimize(encode_pfx(contents, password));
}

void sizes(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgNames({"legacy", "certificates"})->Unit(benchmark::kMillisecond);
    for (const int legacy : {1, 0}) {
        for (const int count : bench::sizes)
            benchmark->Args({legacy, count});
    }
}

BENCHMARK(BM_Open)->Apply(sizes);
BENCHMARK(BM_PemBundle)->Apply(sizes);
BENCHMARK(BM_Encode)->Apply(sizes);
BENCHMARK(BM_UpgradeStrongest)->ArgNames({"legacy", "certificates"})->Args({0, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
