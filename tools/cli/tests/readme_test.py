#!/usr/bin/env python3
"""Keeps README.md from going stale.

- Every command line in a ```sh block is either run by .ci/run (the line appears verbatim in
  .ci/run or in a script it runs with `bash scripts/NAME.sh`) or is a `tarlo` command, which
  this test runs here, with `tarlo` on the PATH, in a scratch folder, and checks its exit code
  (0, or N for a line ending in "# exits N"). A line ending in "&" starts a server in the
  background; this test waits for its first line of output and stops it after the block. The
  port 8700 is replaced with a free one.
- Every ```cpp, ```c and ```cmake block is an excerpt of one of the matching files of
  examples/cmake-consumer and examples/desktop-host (lines compared without their indentation; a
  "..." line skips lines).
- The Exec= command of an ```ini block (a .desktop entry) is a command the program has.
- The first two commands are the newcomer's: the main job and the test suite.
- A block that installs (it holds `cmake --install` or `cpack`) is run as written, from a fresh
  copy of the repository, by scripts/check-install.sh, which .ci/run runs.

Usage: readme_test.py --source-dir DIR --program PATH [--ci-run FILE]
"""
import argparse
import os
import re
import select
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time

COMMAND_TIMEOUT = 120
TARLO_COMMAND = re.compile(r"(^|[|;&]\s*|^(\w+=\S+\s+)+)tarlo(\s|$)")
EXIT_COMMENT = re.compile(r"\s+#\s*exits\s+(\d+)\b.*$")
INSTALL_BLOCK = re.compile(r"^cmake --install |\bcpack\b")
INSTALL_CHECK = "bash scripts/check-install.sh"
EXCERPT_FILES = {
    "cpp": ["examples/cmake-consumer/cpp_host.cpp", "examples/desktop-host/desktop_host.cpp"],
    "c": ["examples/cmake-consumer/c_host.c", "examples/desktop-host/desktop_host.c"],
    "cmake": ["examples/cmake-consumer/CMakeLists.txt"],
}
ELISIONS = {"...", "// ...", "/* ... */"}


def fenced_blocks(text):
    """(language, lines, line number) of every fenced block, its indentation removed."""
    blocks = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        opening = re.match(r"^(\s*)```(\w*)", lines[i])
        if not opening:
            i += 1
            continue
        indent, language, start = len(opening.group(1)), opening.group(2), i + 1
        body = []
        i += 1
        while i < len(lines) and not lines[i].strip().startswith("```"):
            body.append(lines[i][indent:] if lines[i][:indent].strip() == "" else lines[i])
            i += 1
        blocks.append((language, body, start))
        i += 1
    return blocks


def ci_lines(source_dir, ci_run, seen=None):
    """The stripped lines of .ci/run and of every script it runs, recursively."""
    seen = seen if seen is not None else set()
    if ci_run in seen or not os.path.exists(ci_run):
        return set()
    seen.add(ci_run)
    with open(ci_run) as f:
        lines = {line.strip() for line in f}
    for line in list(lines):
        for script in re.findall(r"\bbash (scripts/[\w.-]+\.sh)\b", line):
            lines |= ci_lines(source_dir, os.path.join(source_dir, script), seen)
    return lines


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Runner:
    """Runs `tarlo` commands as a reader of the README would, in a scratch folder."""

    def __init__(self, program, scratch):
        self.scratch = scratch
        bin_folder = os.path.join(scratch, "bin")
        os.mkdir(bin_folder)
        folders = {}
        for name in ("home", "data", "config", "state", "runtime", "system"):
            folders[name] = os.path.join(scratch, name)
            os.mkdir(folders[name], 0o700)
        os.symlink(os.path.abspath(program), os.path.join(bin_folder, "tarlo"))
        # Nothing may open on the desktop of whoever runs the tests, nor change it: the desktop
        # tools work on a home of the scratch folder's.
        path = os.path.join(bin_folder, "xdg-open")
        with open(path, "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(path, stat.S_IRWXU)
        self.env = {key: value for key, value in os.environ.items()
                    if key not in ("DBUS_SESSION_BUS_ADDRESS", "KDE_FULL_SESSION",
                                   "GNOME_DESKTOP_SESSION_ID", "DESKTOP_SESSION")}
        self.env.update(HOME=folders["home"], XDG_DATA_HOME=folders["data"],
                        XDG_CONFIG_HOME=folders["config"], XDG_STATE_HOME=folders["state"],
                        XDG_RUNTIME_DIR=folders["runtime"], XDG_DATA_DIRS=folders["system"],
                        XDG_CONFIG_DIRS=folders["system"], XDG_CURRENT_DESKTOP="X-Generic",
                        PATH=bin_folder + os.pathsep + os.environ["PATH"])
        self.env.pop("TARLO_JWT_KEY", None)
        self.background = []

    def run(self, command, expected):
        process = subprocess.run(["bash", "-c", command], cwd=self.scratch, env=self.env,
                                 capture_output=True, text=True, timeout=COMMAND_TIMEOUT)
        if process.returncode != expected:
            return "exit code %d, expected %d\n%s%s" % (process.returncode, expected,
                                                       process.stdout[-3000:], process.stderr[-3000:])
        return None

    def start(self, command):
        process = subprocess.Popen(["bash", "-c", "exec " + command], cwd=self.scratch,
                                   env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.background.append(process)
        ready, _, _ = select.select([process.stdout], [], [], 15)
        if not ready or not os.read(process.stdout.fileno(), 4096):
            return "no output within 15 s"
        return None

    def stop_background(self):
        for process in self.background:
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            process.stdout.close()
            process.stderr.close()
        self.background = []


def check_excerpt(source_dir, language, body):
    problems = []
    for name in EXCERPT_FILES[language]:
        problem = excerpt_of(source_dir, name, body)
        if problem is None:
            return None
        problems.append(problem)
    return "\n".join(problems)


def excerpt_of(source_dir, name, body):
    with open(os.path.join(source_dir, name)) as f:
        file_lines = [line.strip() for line in f]
    pieces, piece = [], []
    for line in body:
        if line.strip() in ELISIONS:
            pieces.append(piece)
            piece = []
        else:
            piece.append(line.strip())
    pieces.append(piece)
    position = 0
    for piece in (p for p in pieces if p):
        for start in range(position, len(file_lines) - len(piece) + 1):
            if file_lines[start:start + len(piece)] == piece:
                position = start + len(piece)
                break
        else:
            return "not found (in this order) in %s:\n  %s" % (name, "\n  ".join(piece))
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--ci-run")
    options = parser.parse_args()
    source_dir = options.source_dir
    with open(os.path.join(source_dir, "README.md")) as f:
        blocks = fenced_blocks(f.read())
    verified_by_ci = ci_lines(source_dir, options.ci_run or os.path.join(source_dir, ".ci/run"))

    failures = []
    commands = []
    scratch = tempfile.mkdtemp(prefix="tarlo-readme-")
    runner = Runner(options.program, scratch)
    try:
        for language, body, line_number in blocks:
            where = "README.md:%d" % line_number
            if language in ("sh", "bash"):
                port = str(free_port())
                installs = any(INSTALL_BLOCK.search(line.strip()) for line in body)
                for raw in body:
                    line = raw.strip()
                    if not line or line.startswith("#"):
                        continue
                    commands.append(line)
                    expected = 0
                    comment = EXIT_COMMENT.search(line)
                    if comment:
                        expected = int(comment.group(1))
                        line = line[:comment.start()].rstrip()
                    if line in verified_by_ci:
                        print("ci   %s" % line)
                        continue
                    if installs and INSTALL_CHECK in verified_by_ci:
                        print("ci   %s (%s)" % (line, INSTALL_CHECK))
                        continue
                    if not TARLO_COMMAND.search(line):
                        failures.append("%s: run neither by .ci/run nor by this test: %s"
                                        % (where, line))
                        continue
                    command = line.replace("8700", port)
                    print("run  %s" % command, flush=True)
                    if command.endswith("&"):
                        problem = runner.start(command[:-1].strip())
                    else:
                        problem = runner.run(command, expected)
                    if problem:
                        failures.append("%s: %s: %s" % (where, line, problem))
                runner.stop_background()
            elif language in EXCERPT_FILES:
                problem = check_excerpt(source_dir, language, body)
                print("code %s block at %s" % (language, where))
                if problem:
                    failures.append("%s: %s block %s" % (where, language, problem))
            elif language == "ini":
                for line in body:
                    if line.startswith("Exec="):
                        command = line[len("Exec="):].replace("%u", "--help")
                        print("run  %s" % command)
                        problem = runner.run(command, 0)
                        if problem:
                            failures.append("%s: %s: %s" % (where, line, problem))
            elif language != "text":
                failures.append("%s: a ```%s block is neither a command nor checked code"
                                % (where, language))
    finally:
        runner.stop_background()
        shutil.rmtree(scratch, ignore_errors=True)

    if commands[:2] != ["bash scripts/demo.sh", "bash scripts/test.sh"]:
        failures.append("the first two commands must be the main job and the test suite, not %s"
                        % commands[:2])
    for failure in failures:
        print("FAIL " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
