// Lookup must cost one hash and one comparison with no allocation before a hit;
// serving decompresses the entry again on every request.

#include <benchmark/benchmark.h>

#include "desktop/assets/asset_server.h"
#include "desktop/assets/embedded_assets.h"
#include "desktop/config/app_identity.h"
#include "desktop/config/content_security_policy.h"

namespace zarim::assets {
namespace {

// The table is fetched once outside the loop, so only the hashing, the slot choice and the key
// comparison are timed.
void BM_LookupHit(benchmark::State& state) {
  const auto& assets = embedded_assets();
  for (auto _ : state) benchmark::DoNotOptimize(assets.contains("/assets/app.css"));
}
BENCHMARK(BM_LookupHit);

// A miss takes the same path: the key still hashes to a slot, and the comparison there fails.
void BM_LookupMiss(benchmark::State& state) {
  const auto& assets = embedded_assets();
  for (auto _ : state) benchmark::DoNotOptimize(assets.contains("/assets/no-such-file.js"));
}
BENCHMARK(BM_LookupMiss);

// Each round decompresses the page and completes its policy again, hashes included.
void BM_ServePage(benchmark::State& state) {
  AssetServeOptions options;
  options.origin = config::kAppOrigin;
  options.content_security_policy = config::production_csp();
  for (auto _ : state) {
    benchmark::DoNotOptimize(serve_asset(embedded_assets(), "zarim://localhost/", options));
  }
}
BENCHMARK(BM_ServePage);

// No policy is set, as it would be used only for an .html key. If the font were not stored, this
// would time the index page instead.
void BM_ServeFont(benchmark::State& state) {
  AssetServeOptions options;
  options.origin = config::kAppOrigin;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        serve_asset(embedded_assets(), "zarim://localhost/assets/fonts/inter-400.woff2", options));
  }
}
BENCHMARK(BM_ServeFont);

}  // namespace
}  // namespace zarim::assets

BENCHMARK_MAIN();
