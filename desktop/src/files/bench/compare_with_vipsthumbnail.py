#!/usr/bin/env python3
"""Runs the image normalisation benchmark and prints how our normaliser
compares with `vipsthumbnail` (Debian libvips-tools) on the same 4000 x 3000
JPEG and PNG, both producing a 1600 x 1200 PNG.

Usage: compare_with_vipsthumbnail.py BENCH_BINARY [--inputs=DIR] [--repetitions=N]

Build the binary in a Release tree without sanitizers, e.g.
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build/release --target files_image_bench
The goal is a ratio (ours / vipsthumbnail) of at most 2.
"""
import json
import subprocess
import sys


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary = sys.argv[1]
    repetitions = "5"
    extra = []
    for arg in sys.argv[2:]:
        if arg.startswith("--repetitions="):
            repetitions = arg.split("=", 1)[1]
        else:
            extra.append(arg)
    out = subprocess.run(
        [binary, *extra, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
         "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True).stdout
    medians = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            medians[b["run_name"].removesuffix("/real_time")] = b["real_time"]
    startup = medians.get("vipsthumbnail/startup_16x16", 0.0)
    print(f"vipsthumbnail start-up (16x16 PNG): {startup:.0f} ms")
    worst = 0.0
    for fmt in ("jpeg", "png"):
        ours = medians[f"normalize/{fmt}_4000x3000"]
        vips = medians[f"vipsthumbnail/{fmt}_4000x3000"]
        ratio = ours / vips
        ratio_work = ours / max(vips - startup, 1e-9)
        worst = max(worst, ratio)
        print(f"{fmt:4}  ours {ours:7.0f} ms   vipsthumbnail {vips:7.0f} ms   "
              f"ratio {ratio:.2f}   (vs. vipsthumbnail less start-up: {ratio_work:.2f})")
    print(f"worst ratio {worst:.2f} (goal: at most 2)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
