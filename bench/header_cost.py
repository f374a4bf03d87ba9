#!/usr/bin/env python3
"""What including the umbrella header tarlo/tarlo.hpp costs a host's translation unit, next to
what the standard headers that its declarations need cost on their own: the same compiler and
flags, runs interleaved, the least CPU time (user + system) of each kept, as a ratio from one run.

The standard headers are those the public headers reached from the umbrella include by name.

Usage: header_cost.py [--compiler c++] [--runs 7] INCLUDE_DIR [GENERATED_INCLUDE_DIR]
"""
import argparse
import os
import re
import resource
import subprocess
import sys
import tempfile

FLAGS = ["-std=c++20", "-O2", "-c", "-o", os.devnull, "-x", "c++"]
STANDARD = re.compile(r"^\s*#\s*include\s*<([a-z_]+)>", re.M)


def cpu_seconds(command):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(command, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def reached_headers(compiler, includes, source):
    """The library's headers that `source` includes, directly or not."""
    output = subprocess.run([compiler, "-std=c++20", "-M", *includes, source], check=True,
                            capture_output=True, text=True).stdout
    files = output.replace("\\\n", " ").split()[1:]
    roots = [os.path.realpath(i[2:]) for i in includes]
    return [f for f in files if any(os.path.realpath(f).startswith(r + os.sep) for r in roots)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--compiler", default=os.environ.get("CXX", "c++"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("include_dirs", nargs="+")
    options = parser.parse_args()
    includes = ["-I" + d for d in options.include_dirs]

    with tempfile.TemporaryDirectory() as scratch:
        umbrella = os.path.join(scratch, "umbrella.cpp")
        with open(umbrella, "w") as f:
            f.write("#include <tarlo/tarlo.hpp>\n")
        standard = set()
        for header in reached_headers(options.compiler, includes, umbrella):
            with open(header, encoding="utf-8") as f:
                standard |= set(STANDARD.findall(f.read()))
        baseline = os.path.join(scratch, "standard.cpp")
        with open(baseline, "w") as f:
            f.writelines("#include <%s>\n" % name for name in sorted(standard))

        times = {"umbrella": [], "standard": []}
        for _ in range(options.runs):
            times["umbrella"].append(
                cpu_seconds([options.compiler, *FLAGS, *includes, umbrella]))
            times["standard"].append(cpu_seconds([options.compiler, *FLAGS, baseline]))

    best = {name: min(values) for name, values in times.items()}
    print("compiler: %s %s" % (options.compiler, " ".join(FLAGS[:2])))
    print("standard headers (%d): %s" % (len(standard), " ".join(sorted(standard))))
    print("standard headers alone: %.3f s" % best["standard"])
    print("tarlo/tarlo.hpp:        %.3f s" % best["umbrella"])
    print("ratio: %.2f" % (best["umbrella"] / best["standard"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
