#!/usr/bin/env python3
"""Generates a benchmark tree shaped like a real project's source tree: many
small source files in a deep and wide hierarchy, and ignore files in many
directories carrying hundreds of patterns each (literal names, extensions,
anchored paths, directory-only lines, prefix globs, a few general globs and
negations), with the build outputs and caches they exclude actually present.

  make_project_tree.py DIR [--files N] [--seed S]   (DIR must not exist)

The same arguments always give the same tree. The query "PyErr_SetString" is
planted in a few files so that a search has matches to report.
"""

import argparse
import os
import random
import sys

WORDS = ("static int struct return if else for while unsigned char const void size_t buffer "
         "length count index value result error status handle config state node list next "
         "prev head tail data flags mode offset limit ptr ctx init free alloc read write open "
         "close parse emit check update reset").split()
EXTENSIONS = [".c", ".h", ".cc", ".py", ".sh", ".js", ".rs", ".go", ".md", ".txt"]
IGNORED_EXTENSIONS = [".o", ".a", ".so", ".pyc", ".d", ".tmp", ".log", ".bak", ".obj", ".class"]


def source_text(rng, lines):
    out = []
    for _ in range(lines):
        n = rng.randint(2, 12)
        out.append("    " * rng.randint(0, 3) + " ".join(rng.choice(WORDS) for _ in range(n)) + ";")
    return "\n".join(out) + "\n"


def ignore_file(rng, subdirs, files, count):
    """`count` lines, about a third naming what the directory really holds."""
    lines = ["# generated"]
    for _ in range(count):
        kind = rng.random()
        if kind < 0.30:
            lines.append("*" + rng.choice(IGNORED_EXTENSIONS + [".cache", ".swp", ".orig", ".rej"]))
        elif kind < 0.50:
            lines.append(rng.choice(["build", "dist", "out", "target", "node_modules", "cache",
                                     "tmp", "coverage", "gen"]) + str(rng.randint(0, 400)) + "/")
        elif kind < 0.65:
            lines.append("/" + rng.choice(WORDS) + "_" + str(rng.randint(0, 999)) +
                         rng.choice(EXTENSIONS))
        elif kind < 0.75:
            lines.append(rng.choice(WORDS) + "_gen*")
        elif kind < 0.82:
            lines.append(rng.choice(WORDS) + "/" + rng.choice(WORDS) + "_" +
                         str(rng.randint(0, 99)) + ".c")
        elif kind < 0.88:
            lines.append("!" + rng.choice(WORDS) + "_keep" + rng.choice(IGNORED_EXTENSIONS))
        elif kind < 0.93:
            lines.append(rng.choice(WORDS) + "/**/" + rng.choice(WORDS) + ".tmp")
        elif kind < 0.97:
            lines.append(rng.choice(WORDS) + "?" + rng.choice(WORDS) + ".c")
        else:
            lines.append("[a-c]" + rng.choice(WORDS) + ".h")
    # Real entries of this directory, so that the lines decide something.
    for name in rng.sample(files, min(len(files), 3)):
        lines.append("/" + name)
    if subdirs:
        lines.append("!" + rng.choice(subdirs) + "/")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--files", type=int, default=30000)
    parser.add_argument("--seed", type=int, default=37)
    args = parser.parse_args()
    if os.path.exists(args.dir):
        sys.exit(f"make_project_tree: {args.dir} exists")
    rng = random.Random(args.seed)

    # A hierarchy of about files/20 directories, up to seven levels deep.
    dirs = [""]
    while len(dirs) < max(1, args.files // 20):
        parent = rng.choice(dirs)
        if parent.count("/") >= 6:
            continue
        name = rng.choice(WORDS) + str(rng.randint(0, 99))
        path = f"{parent}/{name}" if parent else name
        if path not in dirs:
            dirs.append(path)
    for d in dirs:
        os.makedirs(os.path.join(args.dir, d), exist_ok=True)

    files_by_dir = {d: [] for d in dirs}
    planted = 0
    for i in range(args.files):
        d = rng.choice(dirs)
        name = f"{rng.choice(WORDS)}_{i}{rng.choice(EXTENSIONS)}"
        text = source_text(rng, rng.randint(5, 120))
        if i % 997 == 0:
            text += "    PyErr_SetString(PyExc_ValueError, \"bad value\");\n"
            planted += 1
        with open(os.path.join(args.dir, d, name), "w") as f:
            f.write(text)
        files_by_dir[d].append(name)
    # Build outputs and caches beside the sources, which the ignore files exclude.
    for d in rng.sample(dirs, max(1, len(dirs) // 4)):
        for i in range(rng.randint(1, 6)):
            stem = rng.choice(files_by_dir[d]).rsplit(".", 1)[0] if files_by_dir[d] else f"obj{i}"
            with open(os.path.join(args.dir, d, stem + rng.choice(IGNORED_EXTENSIONS)), "wb") as f:
                f.write(os.urandom(rng.randint(200, 4000)))
    for d in rng.sample(dirs, max(1, len(dirs) // 20)):
        cache = os.path.join(args.dir, d, "__pycache__")
        os.makedirs(cache, exist_ok=True)
        for i in range(5):
            with open(os.path.join(cache, f"m{i}.cpython-311.pyc"), "wb") as f:
                f.write(os.urandom(500))

    # Ignore files: the root with 400 lines, one directory in six with 100 to
    # 300, some with a ".ignore" as well.
    children = {d: [] for d in dirs}
    for d in dirs:
        if d:
            parent = d.rsplit("/", 1)[0] if "/" in d else ""
            children[parent].append(d.rsplit("/", 1)[-1])
    root_lines = ignore_file(rng, children[""], files_by_dir[""], 400)
    with open(os.path.join(args.dir, ".gitignore"), "w") as f:
        f.write("__pycache__/\n*.pyc\n" + root_lines)
    ignore_count = 1
    for d in dirs[1:]:
        if rng.random() < 1 / 6:
            with open(os.path.join(args.dir, d, ".gitignore"), "w") as f:
                f.write(ignore_file(rng, children[d], files_by_dir[d], rng.randint(100, 300)))
            ignore_count += 1
            if rng.random() < 0.3:
                with open(os.path.join(args.dir, d, ".ignore"), "w") as f:
                    f.write(ignore_file(rng, children[d], files_by_dir[d], 50))
                ignore_count += 1
    print(f"directories {len(dirs)}, source files {args.files}, ignore files {ignore_count}, "
          f"files holding the query {planted}")


if __name__ == "__main__":
    main()
