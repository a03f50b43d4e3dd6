#!/usr/bin/env python3
"""Times the project index (through the IPC driver) beside ctags, ripgrep and
Python on one tree and prints the ratios (ours / theirs; below 1.0 means
faster):

  refresh/cold        vs  ctags -R --fields=+n
  refresh/warm        vs  refresh/cold
  search/text         vs  rg -j1 -n -F -i QUERY
  search/reference    vs  rg -j1 -n -w NAME
  search/symbol       vs  rg -j1 -n -P <the symbol expression>
  status/first_load   vs  json.load of the same file, timed inside Python

  compare_with_ctags_and_ripgrep.py [--tree DIR] [--bench PATH] [--runs N]

The tree: about 190,000 lines of headers, the first files (in path order) of
src/usr_include of a corpus built by $MAKE_CORPUS (default
/work/shared/bench/make-corpus). It is made under /tmp when missing. Without
--bench it builds build/bench-project-index (Release, no sanitizers). Times
are medians; every command runs once untimed first so that all read from the
page cache; output goes to a file, never to /dev/null.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))
SYMBOL_EXPRESSION = (
    r"(?x)(?:^|[^A-Za-z0-9_$])(?:pub\s+)?(?:async\s+)?(?:fn|function|class|struct|enum|trait|"
    r"interface|type|const|let|var|def)\s+([A-Za-z_$][A-Za-z0-9_$]{0,127})"
)
TARGET_LINES = 190_000
# The bench's default text and reference query, present in the tree.
QUERY = "glBindBuffer"


def build_bench():
    build = os.path.join(REPO, "build", "bench-project-index")
    subprocess.run(["cmake", "-S", REPO, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DZARIM_SANITIZE=OFF", "-DZARIM_BENCHMARKS=ON"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "project_index_bench", "-j3"], check=True)
    return os.path.join(build, "desktop", "src", "project_index", "project_index_bench")


def make_tree(tree):
    make_corpus = os.environ.get("MAKE_CORPUS", "/work/shared/bench/make-corpus")
    with tempfile.TemporaryDirectory() as scratch:
        corpus = os.path.join(scratch, "corpus")
        subprocess.run([make_corpus, corpus], check=True, stdout=subprocess.DEVNULL)
        source = os.path.join(corpus, "src", "usr_include")
        files = []
        for root, dirs, names in os.walk(source):
            dirs.sort()
            for name in sorted(names):
                path = os.path.join(root, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    files.append(path)
        lines = 0
        for path in files:
            with open(path, "rb") as f:
                data = f.read()
            if b"\0" in data[:8192]:
                continue
            target = os.path.join(tree, os.path.relpath(path, source))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(data)
            lines += data.count(b"\n")
            if lines >= TARGET_LINES:
                break
    print(f"tree {tree}: {lines} lines", file=sys.stderr)


def time_command(argv, cwd, runs):
    samples = []
    with tempfile.TemporaryFile() as out:
        for i in range(runs + 1):
            out.seek(0)
            out.truncate()
            start = time.perf_counter()
            subprocess.run(argv, cwd=cwd, stdout=out, check=False)
            if i > 0:
                samples.append(time.perf_counter() - start)
    return statistics.median(samples) * 1000


def python_load_ms(path, runs):
    """json.load of the index file, timed inside one interpreter (no start-up)."""
    code = (
        "import json, statistics, sys, time\n"
        "samples = []\n"
        f"for i in range({runs} + 1):\n"
        "    start = time.perf_counter()\n"
        f"    with open({path!r}, 'rb') as f: json.load(f)\n"
        "    if i > 0: samples.append(time.perf_counter() - start)\n"
        "print(statistics.median(samples) * 1000)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    return float(out.stdout)


def run_ours(bench, tree, index_copy, runs):
    result = subprocess.run(
        [bench, f"--workspace={tree}", f"--index-copy={index_copy}",
         f"--benchmark_repetitions={runs}", "--benchmark_min_time=0.01",
         "--benchmark_format=json"],
        check=True, capture_output=True, text=True)
    sys.stderr.write(result.stderr)
    report = json.loads(result.stdout)
    times = {}
    for b in report["benchmarks"]:
        if b.get("aggregate_name") == "median":
            times[b["run_name"].removesuffix("/real_time")] = b["real_time"]
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tree", default="/tmp/zarim-project-index-tree")
    parser.add_argument("--bench")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    if not os.path.isdir(args.tree):
        make_tree(args.tree)
    bench = args.bench or build_bench()
    with tempfile.TemporaryDirectory() as scratch:
        index_copy = os.path.join(scratch, "index.json")
        ours = run_ours(bench, args.tree, index_copy, args.runs)
        tags = os.path.join(scratch, "tags")
        theirs = {
            "ctags": time_command(["ctags", "-R", "--fields=+n", "-f", tags, "."], args.tree,
                                  args.runs),
            "rg -F -i": time_command(["rg", "-j1", "-n", "-F", "-i", QUERY],
                                     args.tree, args.runs),
            "rg -w": time_command(["rg", "-j1", "-n", "-w", QUERY], args.tree,
                                  args.runs),
            "rg -P": time_command(["rg", "-j1", "-n", "-P", SYMBOL_EXPRESSION], args.tree,
                                  args.runs),
            "python json.load": python_load_ms(index_copy, args.runs),
        }
    rows = [
        ("refresh/cold", ours["refresh/cold"], "ctags", theirs["ctags"]),
        ("refresh/warm", ours["refresh/warm"], "refresh/cold", ours["refresh/cold"]),
        ("search/text", ours["search/text"], "rg -F -i", theirs["rg -F -i"]),
        ("search/reference", ours["search/reference"], "rg -w", theirs["rg -w"]),
        ("search/symbol", ours["search/symbol"], "rg -P", theirs["rg -P"]),
        ("status/first_load", ours["status/first_load"], "python json.load",
         theirs["python json.load"]),
    ]
    for name, mine, other, theirs_ms in rows:
        print(f"{name:20s} {mine:9.2f} ms   {other:18s} {theirs_ms:9.2f} ms   ratio {mine / theirs_ms:.2f}")


if __name__ == "__main__":
    main()
