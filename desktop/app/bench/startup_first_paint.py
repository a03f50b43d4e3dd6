#!/usr/bin/env python3
"""Start-up to first paint of zarim-code, measured on a private X server.

Runs the test build of the program (zarim-code-e2e, the same start-up with a
readiness probe) several times and reports, from the moment the process is
started:
  first paint      the page's first frame after its document has loaded
  interface ready  the web interface has its first answer from the native side
                   (its version, through the bridge) and has painted it
The first run uses a fresh home directory (nothing cached); the others reuse it.

  desktop/app/bench/startup_first_paint.py [--build-dir build/release] [--runs 10]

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


def one_run(program, env):
    started = time.monotonic()
    proc = subprocess.Popen([program, "--bench"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    seen = {}
    for line in proc.stdout:
        parts = line.split()
        if len(parts) == 2 and parts[0] in ("first-paint", "interface-ready"):
            seen[parts[0]] = (time.monotonic() - started) * 1000.0
    proc.wait(timeout=60)
    if "first-paint" not in seen or "interface-ready" not in seen:
        sys.exit("the program ended without reporting its first paint")
    return seen


def summary(values):
    values = sorted(values)
    return "median %6.0f ms   min %6.0f ms   max %6.0f ms" % (statistics.median(values), values[0], values[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--no-build", action="store_true", help="use the program as it is")
    args = parser.parse_args()

    if not args.no_build:
        config = os.path.basename(os.path.normpath(args.build_dir))
        if config not in ("release", "debug", "asan"):
            sys.exit("--build-dir must be build/release, build/debug or build/asan (or pass --no-build)")
        subprocess.run([os.path.join(ROOT, "scripts", "build"), config, "zarim-code-e2e"], check=True)
    program = os.path.join(args.build_dir, "desktop", "app", "zarim-code-e2e")

    xvfb, display = start_server(["/usr/bin/Xvfb", "-displayfd", "{fd}", "-screen", "0", "1600x1000x24",
                                  "-nolisten", "tcp", "-noreset"])
    bus, bus_address = start_server(["/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--print-address={fd}"])
    home = tempfile.mkdtemp(prefix="zarim-bench-")
    try:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "DISPLAY": ":" + display,
               "DBUS_SESSION_BUS_ADDRESS": bus_address, "NO_AT_BRIDGE": "1",
               "XDG_RUNTIME_DIR": os.path.join(home, "run")}
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        cold = one_run(program, env)
        warm = [one_run(program, env) for _ in range(max(args.runs - 1, 1))]
        print("zarim-code start-up, %s (%d runs)" % (program, len(warm) + 1))
        print("  cold first paint      %6.0f ms" % cold["first-paint"])
        print("  cold interface ready  %6.0f ms" % cold["interface-ready"])
        print("  warm first paint      " + summary([w["first-paint"] for w in warm]))
        print("  warm interface ready  " + summary([w["interface-ready"] for w in warm]))
    finally:
        bus.terminate()
        xvfb.terminate()
        bus.wait()
        xvfb.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
