// contains_secret and redact_secrets over 64 MiB of ordinary source text with
// a few secrets in it, in MiB/s.

#include <benchmark/benchmark.h>

#include <string>

#include "desktop/src/security/secret_pattern.h"

namespace {

const std::string& corpus() {
  static const std::string text = [] {
    // Source-like lines: identifiers, keywords, strings, comments, numbers.
    const char* lines[] = {
        "  for (std::size_t index = 0; index < records.size(); ++index) {\n",
        "    const auto& entry = records[index];  // the entry being served\n",
        "    if (entry.status == Status::kReady && !entry.label.empty()) {\n",
        "      results.push_back(render_summary(entry.label, entry.bytes_read));\n",
        "    }\n",
        "  }\n",
        "  return Response{.code = 200, .body = serialize(results), .headers = {}};\n",
        "// Bearer tokens and keys are never logged; see the security notes.\n",
        "static const char* kGreeting = \"Hello, world! Здравствуй, мир!\";\n",
        "def parse_args(argv): return argparse.ArgumentParser(prog='tool').parse_args(argv)\n",
    };
    std::string t;
    t.reserve(64u << 20);
    std::size_t n = 0;
    while (t.size() < (64u << 20)) {
      t += lines[n % 10];
      ++n;
      if (n % 200000 == 0) {
        t += "auth = \"Bearer ";
        t += std::string(40, 'k');
        t += "\"\n";
        t += "key = \"AK" "IA";
        t += "Q7W3E9R1T5Y2U8I4\"\n";
      }
    }
    return t;
  }();
  return text;
}

void BM_ContainsSecret(benchmark::State& state) {
  const std::string& text = corpus();
  for (auto _ : state) benchmark::DoNotOptimize(zarim::contains_secret(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ContainsSecret)->Unit(benchmark::kMillisecond);

// The worst case: no secret anywhere, so every form scans the whole text.
void BM_ContainsSecretClean(benchmark::State& state) {
  static const std::string clean = [] {
    std::string t = corpus();
    for (std::size_t p = 0; (p = t.find("Bearer k", p)) != std::string::npos;) t[p + 7] = '!';
    for (std::size_t p = 0; (p = t.find("AK" "IA", p)) != std::string::npos;) t[p] = 'a';
    return t;
  }();
  for (auto _ : state) benchmark::DoNotOptimize(zarim::contains_secret(clean));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(clean.size()));
}
BENCHMARK(BM_ContainsSecretClean)->Unit(benchmark::kMillisecond);

// Bounded below by writing a fresh 64 MiB output text.
void BM_RedactSecrets(benchmark::State& state) {
  const std::string& text = corpus();
  for (auto _ : state) benchmark::DoNotOptimize(zarim::redact_secrets(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactSecrets)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
