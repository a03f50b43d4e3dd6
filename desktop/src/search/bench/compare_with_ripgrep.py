#!/usr/bin/env python3
"""Times scan_workspace and search_workspace (through the IPC driver, limits at
their maximum) beside ripgrep on the same tree and prints the ratios
(ours / ripgrep; below 1.0 means faster than ripgrep).

  compare_with_ripgrep.py [--corpus DIR] [--query TEXT] [--pattern REGEX] [--bench PATH]
                          [--runs N] [--threads N] [--direct-bench PATH] [--no-ipc]
                          [--only NAME_PREFIX]
  compare_with_ripgrep.py --hostile DIR [--bench PATH]

--hostile builds (if missing) a tree of 100,000 files (none holding the
query) with a symbolic-link
loop, a FIFO and an unreadable directory, and runs each command once on it to
show that each ends within its bounds (the scan at 20000 files, the regex
search at 5000 files or 5 seconds).

Without --bench it configures and builds build/bench-search (Release, no
sanitizers). The "/j" rows come from search_direct_bench beside it (or
--direct-bench); --no-ipc leaves out the rows through the IPC driver, so that
only search_direct_bench is needed. Without an existing --corpus it builds one with
$MAKE_CORPUS (default /work/shared/bench/make-corpus); keep it outside the
repository, e.g. under /tmp.

Our commands run through the IPC driver on the default pool (the processors
the process may run on) and, suffixed "/j1", called directly on one thread.
ripgrep's: "rg --files", "rg -F QUERY" (and -i) and "rg -e REGEX" (--pattern,
the query by default; the regex search stops at 5000 files, so keep the tree
below that for its row) with its default threads against the pool, the same
with -j1 against "/j1"; with --threads N also our direct calls
on N threads ("/jN") against ripgrep with -jN (for a machine whose cores are
shared: run the whole script under one `taskset` so both sides get the same
cores and the same thread count); all with --no-require-git, which makes
ripgrep apply the tree's .gitignore as the scan and search do (without it
ripgrep ignores .gitignore outside a git repository and so walks more), and
--hidden, as the scan and search take hidden files (ripgrep by default skips
them, the ignore files included).

The trees: make-corpus (few ignore patterns) and make_project_tree.py beside
this script (a generated project with hundreds of patterns in many ignore
files). Keep the scan under its 20,000-file bound, or it stops early. Times are medians of --runs rounds, each
round timing every command once on both sides, after one warm-up run; output goes to a file, never to /dev/null (ripgrep stops at the
first match when it writes there).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))


def build_bench():
    build = os.path.join(REPO, "build", "bench-search")
    subprocess.run(["cmake", "-S", REPO, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DZARIM_SANITIZE=OFF", "-DZARIM_BENCHMARKS=ON"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "search_ipc_bench", "-j4"], check=True)
    subprocess.run(["cmake", "--build", build, "--target", "search_direct_bench", "-j4"],
                   check=True)
    return os.path.join(build, "desktop", "src", "search", "search_ipc_bench")


def time_command(argv, cwd, runs):
    samples = []
    with tempfile.TemporaryFile() as out:
        for i in range(runs + 1):
            out.seek(0)
            out.truncate()
            start = time.perf_counter()
            subprocess.run(argv, cwd=cwd, stdout=out, check=False)
            elapsed = time.perf_counter() - start
            if i > 0:  # the first run warms the caches
                samples.append(elapsed)
    return statistics.median(samples) * 1000.0


def run_ours(bench, corpus, query, runs, extra=()):
    """Median milliseconds of each command over `runs` timed calls (after the
    bench's own untimed first call)."""
    result = subprocess.run(
        [bench, f"--workspace={corpus}", f"--query={query}", f"--benchmark_repetitions={runs}",
         "--benchmark_min_time=0.01", "--benchmark_format=json"] + list(extra),
        check=True, capture_output=True, text=True)
    sys.stderr.write(result.stderr)
    data = json.loads(result.stdout)
    samples = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "iteration":
            name = b["run_name"].replace("/real_time", "")
            samples.setdefault(name, []).append(b["real_time"])  # milliseconds
    return {name: statistics.median(v) for name, v in samples.items()}


def make_hostile_tree(root):
    os.makedirs(root)
    for d in range(100):
        sub = os.path.join(root, f"d{d:03}")
        os.mkdir(sub)
        for i in range(1000):
            with open(os.path.join(sub, f"f{i:04}.txt"), "w") as f:
                f.write("line one\nline two\n")
    # Named to come first in the walk.
    os.symlink(".", os.path.join(root, "0-loop"))
    os.symlink("0-loop2", os.path.join(root, "0-loop1"))
    os.symlink("0-loop1", os.path.join(root, "0-loop2"))
    os.mkfifo(os.path.join(root, "0-pipe"))
    os.mkfifo(os.path.join(root, ".gitignore"))
    os.mkdir(os.path.join(root, "0-locked"))
    with open(os.path.join(root, "0-locked", "secret.txt"), "w") as f:
        f.write("line\n")
    os.chmod(os.path.join(root, "0-locked"), 0)


def run_hostile(bench, root):
    if not os.path.isdir(root):
        make_hostile_tree(root)
    for name in ["scan_workspace", "search_workspace/case_sensitive", "regex_search_workspace"]:
        start = time.perf_counter()
        result = subprocess.run(
            [bench, f"--workspace={root}", "--query=absent", f"--only={name}",
             "--benchmark_filter=NONE"], capture_output=True, text=True)
        elapsed = (time.perf_counter() - start) * 1000.0
        summary = next((l for l in result.stderr.splitlines() if l.startswith(name)), result.stderr)
        print(f"{name:34} exit {result.returncode}  {elapsed:8.1f} ms (with set-up)  {summary}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corpus", default="/tmp/zarim-search-corpus")
    parser.add_argument("--query", default="PyErr_SetString")
    parser.add_argument("--pattern", help="the regex searched (default: the query)")
    parser.add_argument("--bench")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--direct-bench")
    parser.add_argument("--no-ipc", action="store_true")
    parser.add_argument("--only", help="only the rows whose name starts so, e.g. scan_workspace")
    parser.add_argument("--hostile")
    args = parser.parse_args()

    if args.hostile:
        run_hostile(args.bench or build_bench(), args.hostile)
        return

    if not os.path.isdir(args.corpus):
        make_corpus = os.environ.get("MAKE_CORPUS", "/work/shared/bench/make-corpus")
        subprocess.run([make_corpus, args.corpus], check=True)
    bench = None if args.no_ipc else (args.bench or build_bench())
    if not bench and not args.direct_bench:
        sys.exit("compare_with_ripgrep: --no-ipc needs --direct-bench")
    direct = args.direct_bench or os.path.join(os.path.dirname(bench), "search_direct_bench")

    q = args.query
    pattern = args.pattern or q
    # --no-require-git makes ripgrep apply .gitignore outside a git repository,
    # as the scan and search do; --hidden makes it take hidden files as they
    # do (the ignore files themselves among them), so both sides list the same
    # files (but for the noise directories, which only ours leaves out).
    rg_commands = [
        ("rg --files", ["rg", "--files", "--hidden", "--no-require-git"]),
        ("rg --files -j1", ["rg", "--files", "--hidden", "-j1", "--no-require-git"]),
        ("rg -F", ["rg", "-F", "--hidden", "--no-require-git", q]),
        ("rg -F -j1", ["rg", "-F", "--hidden", "-j1", "--no-require-git", q]),
        ("rg -F -i", ["rg", "-F", "--hidden", "-i", "--no-require-git", q]),
        ("rg -F -i -j1", ["rg", "-F", "--hidden", "-i", "-j1", "--no-require-git", q]),
        ("rg -e", ["rg", "--hidden", "--no-require-git", "-e", pattern]),
        ("rg -e -j1", ["rg", "--hidden", "-j1", "--no-require-git", "-e", pattern]),
    ]
    rows = [
        ("scan_workspace/j1", "rg --files -j1"),
        ("search_workspace/case_sensitive/j1", "rg -F -j1"),
        ("search_workspace/case_insensitive/j1", "rg -F -i -j1"),
        ("regex_search_workspace/j1", "rg -e -j1"),
    ]
    if bench:
        rows += [
            ("scan_workspace", "rg --files"),
            ("search_workspace/case_sensitive", "rg -F"),
            ("search_workspace/case_insensitive", "rg -F -i"),
            ("regex_search_workspace", "rg -e"),
        ]
    if args.threads > 1:
        j = f"-j{args.threads}"
        rg_commands += [
            (f"rg --files {j}", ["rg", "--files", "--hidden", j, "--no-require-git"]),
            (f"rg -F {j}", ["rg", "-F", "--hidden", j, "--no-require-git", q]),
            (f"rg -F -i {j}", ["rg", "-F", "--hidden", "-i", j, "--no-require-git", q]),
            (f"rg -e {j}", ["rg", "--hidden", j, "--no-require-git", "-e", pattern]),
        ]
        rows += [
            (f"scan_workspace/j{args.threads}", f"rg --files {j}"),
            (f"search_workspace/case_sensitive/j{args.threads}", f"rg -F {j}"),
            (f"search_workspace/case_insensitive/j{args.threads}", f"rg -F -i {j}"),
            (f"regex_search_workspace/j{args.threads}", f"rg -e {j}"),
        ]
    if args.only:
        rows = [r for r in rows if r[0].startswith(args.only)]
    used = {theirs for _, theirs in rows}
    rg_commands = [c for c in rg_commands if c[0] in used]
    # Rounds alternate between the two sides, so that a change in the
    # machine's load weighs on both alike; medians over the rounds.
    ours_samples = {}
    rg_samples = {label: [] for label, _ in rg_commands}
    for _ in range(args.runs):
        only = [f"--only={args.only}"] if args.only else []
        with_pattern = [f"--pattern={pattern}"]
        measured = run_ours(direct, args.corpus, args.query, 1,
                            ([f"--threads={args.threads}"] if args.threads > 1 else []) + only +
                            with_pattern)
        if bench:
            measured.update(run_ours(bench, args.corpus, args.query, 1, only + with_pattern))
        for name, ms in measured.items():
            ours_samples.setdefault(name, []).append(ms)
        for label, argv in rg_commands:
            rg_samples[label].append(time_command(argv, args.corpus, 1))
    ours = {k: statistics.median(v) for k, v in ours_samples.items()}
    rg = {k: statistics.median(v) for k, v in rg_samples.items()}

    print(f"corpus {args.corpus}, query {args.query!r}, medians of {args.runs} rounds")
    print(f"{'ours':36} {'ms':>8}   {'ripgrep':32} {'ms':>8}   ratio")
    for mine, theirs in rows:
        a = ours[mine]
        b = rg[theirs]
        print(f"{mine:36} {a:8.1f}   {theirs:32} {b:8.1f}   {a / b:5.2f}")


if __name__ == "__main__":
    main()
