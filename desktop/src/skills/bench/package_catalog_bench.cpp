// build_package_catalog at the store's bounds (the 8 built-ins and 32
// installed packages of 262,144 bytes), beside sha256sum over the same
// snapshot bytes three times, the hashing a catalog build stands for:
//   package_catalog_bench [benchmark flags]
// Ratio: BM_BuildPackageCatalog / BM_Sha256sumThreeTimes (goal: at most 2).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/skills/compact_json.h"
#include "desktop/src/skills/package_catalog.h"
#include "desktop/src/skills/package_rules.h"

namespace {

using namespace zarim;

// Sixteen files of prose-like text, filling the package bound with its manifest.
Snapshot full_package(int n) {
  Snapshot s;
  Manifest& m = s.manifest;
  m.schema_version = 2;
  m.id = "pkg" + std::to_string(n);
  m.name = "Package " + std::to_string(n);
  m.version = "1.0.0";
  m.description = "A package at the size bound.";
  // Each package after the first depends on the one before it, at the exact version set above, so
  // 32 packages form one chain: pkg31 needs pkg30, and so on down to pkg0, which needs nothing.
  if (n > 0) m.dependencies.push_back({"pkg" + std::to_string(n - 1), "1.0.0"});
  m.skills.push_back({"main", "skills/main/SKILL.md", "Main skill.", {}});
  for (int r = 0; r < 15; ++r) m.skills[0].resources.push_back("references/r" + std::to_string(r) + ".md");
  // Measured once every manifest field is set; a field added below this line would take bytes that
  // the file sizes do not allow for.
  const std::size_t manifest_bytes = serialize_manifest(m).value().size();
  // The sixteen shares are SKILL.md plus its 15 resources. Division rounds down, so the total
  // cannot pass the bound: with a manifest of 1,000 bytes, 261,144 / 16 gives 16,321 bytes a file
  // and leaves 8 unused.
  const std::size_t per_file = (kMaxPackageBytes - manifest_bytes) / 16;
  std::string text;
  // Cyrillic letters take two bytes each in UTF-8, and the quotes, tab and line feed need escaping
  // in JSON, so the filler is not plain ASCII that passes through unchanged.
  const std::string line = "Правило: keep \"quoted\" names\tand paths as they are.\n";
  while (text.size() + line.size() <= per_file) text += line;
  // The loop adds whole lines while they fit, so the gap here is shorter than one line and the
  // subtraction cannot wrap. Padding with ASCII instead of cutting a line avoids splitting a
  // two-byte letter, which would make the text invalid UTF-8.
  text.append(per_file - text.size(), 'x');
  s.files["skills/main/SKILL.md"] = text;
  // Resource names in the manifest are relative to the folder of SKILL.md, while the file map uses
  // paths from the package root, hence the prefix: references/r0.md is stored as
  // skills/main/references/r0.md.
  for (const auto& r : m.skills[0].resources) s.files["skills/main/" + r] = text;
  return s;
}

// Builds the store on the first call and hands the same one to both benchmarks, so they work on
// identical packages within a run. The toggles hold fresh UUIDs, so the store differs from one run
// to the next.
ReadyPackageStore& bench_store() {
  static ReadyPackageStore store = [] {
    ReadyPackageStore s;
    s.builtin_packages = builtin_instruction_packages().value();
    for (int n = 0; n < 32; ++n) {
      Snapshot p = full_package(n);
      // A package the rules refuse would make the measurement meaningless, so the run stops here.
      if (!validate_package_manifest(p).ok()) std::abort();
      // Copied before the move below. In an assignment the right side is evaluated first, so
      // reading p.manifest.id inside the subscript would see a moved-from string.
      const std::string id = p.manifest.id;
      s.state.installed[id] = InstalledPackage{std::move(p), Toggle{true, uuid_v4()}};
    }
    return s;
  }();
  return store;
}

void BM_BuildPackageCatalog(benchmark::State& state) {
  // Fetched ahead of the loop, because the first call builds all the packages and only the loop
  // body is timed.
  const ReadyPackageStore& store = bench_store();
  for (auto _ : state) {
    auto catalog = build_package_catalog(store);
    // Without this check a build that fails early would be reported as a very fast one.
    if (!catalog.ok()) std::abort();
    // Marks the result as used, so the optimizer cannot drop the work that produced it.
    benchmark::DoNotOptimize(catalog->revision);
  }
}
BENCHMARK(BM_BuildPackageCatalog)->Unit(benchmark::kMillisecond);

// Hashes the serialized snapshots with the external tool. The work runs in a child process, so
// compare wall time: the CPU column counts the benchmark process itself. The time also includes
// starting a shell and sha256sum on every iteration.
void BM_Sha256sumThreeTimes(benchmark::State& state) {
  std::string bytes;
  // Built-ins are plain snapshots, while installed entries wrap theirs beside a toggle; just the
  // snapshot is serialized, so toggles add nothing to the hashed bytes.
  for (const auto& [id, p] : bench_store().builtin_packages) bytes += serialize_snapshot(p).value();
  for (const auto& [id, p] : bench_store().state.installed) bytes += serialize_snapshot(p.snapshot).value();
  // The process id keeps two benchmark runs at the same time from sharing a file. The library may
  // call this function several times to settle on an iteration count; each call writes the file
  // again and removes it at the end.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("zarim-catalog-bench-" + std::to_string(getpid()));
  // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
  // the file before sha256sum reads it. Binary mode keeps the byte count exact.
  std::ofstream(file, std::ios::binary) << bytes;
  // Naming the file three times makes one process hash the bytes three times, so the process start
  // is paid once per iteration and not three times.
  const std::string command = "sha256sum " + file.string() + " " + file.string() + " " + file.string() + " >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) std::abort();
  }
  std::filesystem::remove(file);
  // Reported beside the timings, so that a change in the size of the input is not mistaken for a
  // change in speed.
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_Sha256sumThreeTimes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
