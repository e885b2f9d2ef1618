// The embedded launcher files: key lookup (hit and miss) and the decompression that every asset
// request pays, on the catalogue compiled into the program.

#include "configuration/asset_response.hpp"
#include "configuration/assets.hpp"

#include <benchmark/benchmark.h>

namespace {

using kivo::context::AssetCatalog;

// The catalogue is built once, before the timed loop, so each iteration measures only the key
// search in asset_map and not the catalogue's construction.
void BM_LookupHit(benchmark::State& state) {
    const AssetCatalog catalog = kivo::context::embedded_asset_catalog();
    for (auto _ : state) {
        benchmark::DoNotOptimize(catalog.asset_map().find("/index.html"));
    }
}
BENCHMARK(BM_LookupHit);

// The key differs from the hit case only in letter case.
void BM_LookupMiss(benchmark::State& state) {
    const AssetCatalog catalog = kivo::context::embedded_asset_catalog();
    for (auto _ : state) {
        benchmark::DoNotOptimize(catalog.asset_map().find("/INDEX.HTML"));
    }
}
BENCHMARK(BM_LookupMiss);

void BM_GetAsset(benchmark::State& state, const char* key) {
    const AssetCatalog catalog = kivo::context::embedded_asset_catalog();
    // Sums the plain size of every result, and a missing result adds 0, so SetBytesProcessed
    // reports throughput; for example, 3 iterations over a 1000-byte asset give 3000.
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto plain = catalog.get_asset(key);
        bytes += plain ? plain->size() : 0;
        benchmark::DoNotOptimize(plain);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK_CAPTURE(BM_GetAsset, index_html, "/index.html");
BENCHMARK_CAPTURE(BM_GetAsset, main_js, "/main.js");
BENCHMARK_CAPTURE(BM_GetAsset, app_icon_png, "/assets/app-icon.png");

void BM_AssetResponseRootPage(benchmark::State& state) {
    const AssetCatalog catalog = kivo::context::embedded_asset_catalog();
    for (auto _ : state) {
        // Times the whole response for the root path, with the policy string passed to
        // asset_response.
        benchmark::DoNotOptimize(kivo::context::asset_response(catalog, "/", "default-src 'self'"));
    }
}
BENCHMARK(BM_AssetResponseRootPage);

} // namespace

BENCHMARK_MAIN();
