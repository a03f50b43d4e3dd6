#!/usr/bin/env python3
"""Start-up to first paint of zarim-code, measured on a private X server
beside a bare web view.

Runs the test build of the program (zarim-code-e2e, the same start-up with a
readiness probe) several times and reports, from the moment the process is
started:
  first paint      the page's first frame after its document has loaded
  interface ready  the web interface has its first answer from the native side
                   (its version, through the bridge) and has painted it
The first run uses a fresh home directory (nothing cached); the others reuse it.

In the same run, turn about with zarim-code, it starts bare-webview (a GTK
window holding one WebKitGTK web view with the toolkit's defaults and a
one-line page, answering one script message) on the same X server and
prints the ratios of the warm medians: zarim-code / bare web view.

With --trace, zarim-code also reports each step of its start-up (the
configuration built, GTK ready, set-up done, window created, page requested,
the event loop entered, the page's load events, each response of its private
scheme, each IPC command, the page's DOMContentLoaded, its first answer from
the native side and each of its first frames), the bare web view the steps it
shares with it, and the warm medians of those times are printed in order:
where the time between process start and first paint goes. A frame that
follows the one before by hundreds of milliseconds is one that painted.

Where no GPU render node can be opened (as on this private X server without
/dev/dri), zarim-code paints its page without GL, while the bare web view keeps
the toolkit's defaults (GL through the software rasteriser); --bare-no-gl also
times a bare web view painting as zarim-code does.

With --baseline <program>, a second zarim-code-e2e (an earlier build, kept
elsewhere) takes its turn in the same rounds: the before/after of a change,
measured under the same load, with its own ratios and trace.

  desktop/app/bench/startup_first_paint.py [--build-dir build/release] [--runs 10] [--trace]
                                           [--bare-sandbox] [--bare-no-gl]
                                           [--baseline <zarim-code-e2e>]

A benchmark, not a test: it prints figures and asserts nothing.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))


def start_server(args):
    """Starts a server that reports one line on a pipe; returns (process, line)."""
    read_end, write_end = os.pipe()
    args = [a.replace("{fd}", str(write_end)) for a in args]
    proc = subprocess.Popen(args, pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as reader:
        line = reader.readline().strip()
    if not line:
        proc.kill()
        sys.exit("could not start " + args[0])
    return proc, line


def one_run(argv, env):
    """Times of the first paint, the interface ready and (with --trace) each
    traced step, in milliseconds from the start of the process."""
    started = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    seen = {}
    steps = []
    for line in proc.stdout:
        parts = line.split(maxsplit=2)
        if len(parts) == 2 and parts[0] in ("first-paint", "interface-ready"):
            seen[parts[0]] = (time.monotonic() - started) * 1000.0
        elif len(parts) == 3 and parts[0] == "trace":
            steps.append((parts[2].strip(), float(parts[1])))
    proc.wait(timeout=60)
    if "first-paint" not in seen or "interface-ready" not in seen:
        sys.exit("%s ended without reporting its first paint" % argv[0])
    seen["steps"] = steps
    return seen


def print_trace(runs, title):
    """Median time of each step over the runs, in the order of the first."""
    times = {}
    for run in runs:
        counted = {}
        for step, ms in run["steps"]:
            # A step that repeats (a response served twice) is told apart.
            counted[step] = counted.get(step, 0) + 1
            key = step if counted[step] == 1 else "%s (#%d)" % (step, counted[step])
            times.setdefault(key, []).append(ms)
    order = [key for key, _ in sorted(times.items(), key=lambda kv: statistics.median(kv[1]))]
    print("  where the time goes, %s (warm medians, ms from process start; the page's own moments as timed by the benchmark):" % title)
    marks = [(statistics.median(times[k]), k) for k in order]
    marks.append((statistics.median([r["first-paint"] for r in runs]), "== first paint"))
    marks.append((statistics.median([r["interface-ready"] for r in runs]), "== interface ready"))
    previous = 0.0
    for ms, key in sorted(marks):
        print("    %7.1f  (+%6.1f)  %s" % (ms, ms - previous, key[:100]))
        previous = ms


def summary(values):
    values = sorted(values)
    return "median %6.0f ms   min %6.0f ms   max %6.0f ms" % (statistics.median(values), values[0], values[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--no-build", action="store_true", help="use the programs as they are")
    parser.add_argument("--trace", action="store_true", help="print where zarim-code's start-up time goes")
    parser.add_argument("--bare-sandbox", action="store_true",
                        help="also time the bare web view with the web process sandbox that zarim-code turns on")
    parser.add_argument("--bare-no-gl", action="store_true",
                        help="also time the bare web view painting without GL, as zarim-code does where no GPU "
                             "render node can be opened")
    parser.add_argument("--baseline", help="an earlier build of zarim-code-e2e to time in the same rounds")
    args = parser.parse_args()

    if not args.no_build:
        config = os.path.basename(os.path.normpath(args.build_dir))
        if config not in ("release", "debug", "asan"):
            sys.exit("--build-dir must be build/release, build/debug or build/asan (or pass --no-build)")
        subprocess.run([os.path.join(ROOT, "scripts", "build"), config, "zarim-code-e2e", "bare-webview"],
                       check=True)
    program = os.path.join(args.build_dir, "desktop", "app", "zarim-code-e2e")
    bare = os.path.join(args.build_dir, "desktop", "app", "bare-webview")
    ours_argv = [program, "--bench"] + (["--trace"] if args.trace else [])

    # The X server has access control, as a desktop's has: one cookie, for
    # any display number (xauth's numeric form), in the run's private folder.
    home = tempfile.mkdtemp(prefix="zarim-bench-")
    authority = os.path.join(home, "xauthority")
    open(authority, "x").close()
    os.chmod(authority, 0o600)
    subprocess.run(["xauth", "-q", "-f", authority, "nmerge", "-"], check=True, text=True,
                   input="ffff 0000  0000  0012 %s 0010 %s\n" % (b"MIT-MAGIC-COOKIE-1".hex(), os.urandom(16).hex()))
    xvfb, display = start_server(["/usr/bin/Xvfb", "-displayfd", "{fd}", "-screen", "0", "1600x1000x24",
                                  "-nolisten", "tcp", "-noreset", "-auth", authority])
    bus, bus_address = start_server(["/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--print-address={fd}"])
    try:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "DISPLAY": ":" + display,
               "XAUTHORITY": authority,
               "DBUS_SESSION_BUS_ADDRESS": bus_address, "NO_AT_BRIDGE": "1",
               "XDG_RUNTIME_DIR": os.path.join(home, "run")}
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        bare_argv = [bare] + (["--trace"] if args.trace else [])
        bares = [("bare web view", bare_argv)]
        if args.bare_sandbox:
            bares.append(("bare web view, sandboxed", bare_argv + ["--sandbox"]))
        if args.bare_no_gl:
            bares.append(("bare web view, no GL", bare_argv + ["--no-gl"]))
        programs = [("zarim-code", ours_argv)]
        if args.baseline:
            programs.append(("baseline", [os.path.abspath(args.baseline)] + ours_argv[1:]))
        cold = [one_run(argv, env) for _, argv in programs]
        bare_cold = [one_run(argv, env) for _, argv in bares]
        # Turn about, so that a change in the machine's load weighs on all alike.
        warm, bare_warm = [[] for _ in programs], [[] for _ in bares]
        for _ in range(max(args.runs - 1, 1)):
            for i, (_, argv) in enumerate(programs):
                warm[i].append(one_run(argv, env))
            for i, (_, argv) in enumerate(bares):
                bare_warm[i].append(one_run(argv, env))
        print("zarim-code start-up, %s (%d runs), beside %s" % (program, len(warm[0]) + 1, bare))
        if args.baseline:
            print("  baseline: %s" % os.path.abspath(args.baseline))
        for label, key in (("first paint", "first-paint"), ("interface ready", "interface-ready")):
            print("  cold %-16s %s   %s" % (label, "   ".join(
                "%s %6.0f ms" % (name, run[key]) for (name, _), run in zip(programs, cold)), "   ".join(
                "%s %6.0f ms" % (name, run[key]) for (name, _), run in zip(bares, bare_cold))))
        for label, key in (("first paint", "first-paint"), ("interface ready", "interface-ready")):
            for (ours_name, _), ours_runs in zip(programs, warm):
                ours = [w[key] for w in ours_runs]
                print("  warm %-16s %-25s %s" % (label, ours_name, summary(ours)))
            for (name, _), runs in zip(bares, bare_warm):
                theirs = [w[key] for w in runs]
                print("  warm %-16s %-25s %s" % (label, name, summary(theirs)))
                for (ours_name, _), ours_runs in zip(programs, warm):
                    ours = [w[key] for w in ours_runs]
                    print("  warm %-16s ratio %-10s to the %-25s %.2f (median / median)" % (
                        label, ours_name, name, statistics.median(ours) / statistics.median(theirs)))
        if args.trace:
            for (name, _), runs in zip(programs + bares, warm + bare_warm):
                print_trace(runs, name)
    finally:
        bus.terminate()
        xvfb.terminate()
        bus.wait()
        xvfb.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
