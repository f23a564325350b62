#!/usr/bin/env python3
"""Measures what the live status costs mapprune.

It builds a release of this checkout and one of a base revision without the
status (by default the parent of the commit that brought it), generates a map, and on fresh copies of it
alternates three runs a round, in an order that rotates from round to round:

  base, stderr on a pipe    the tool as it was
  new,  stderr on a pipe    what scripts see: the cost must be nil
  new,  stderr on a pty     what a person sees: the cost must stay below 1%

Every run must print the same report and leave the same blocks. It prints the
median time of each and the medians of the per-round ratios.

    bench/progress_cost.py                       # 1,200,000 blocks, 5 rounds
    bench/progress_cost.py --blocks 300000 --rounds 7 --base ff8ccbf
    bench/progress_cost.py --scratch /dev/shm     # runs on tmpfs: no disk noise, and
                                                  # the status's CPU cost weighs more
    bench/progress_cost.py --instructions         # also one run each under valgrind

Timings on a shared machine vary by several percent from run to run, more than
the cost sought. --instructions adds a count that does not: the instructions each
of the three executes in user space, counted by valgrind's cachegrind (about six
times slower). Under valgrind the run lasts longer while the status still redraws
up to ten times a second of wall time, so the count overstates the status's cost.
"""

import argparse
import os
import pty
import resource
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tarfile
import threading
import time
import io

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build(source, build_dir, targets):
    subprocess.run(["cmake", "-S", source, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                    "-DMAPPRUNE_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--parallel", "8", "--target"] + targets,
                   check=True, stdout=subprocess.DEVNULL)


def export_revision(rev, dest):
    """The tree of `rev` in `dest`, without touching any work tree."""
    if os.path.exists(dest):
        shutil.rmtree(dest)
    os.makedirs(dest)
    tar = subprocess.run(["git", "-C", ROOT, "archive", rev], check=True,
                         capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(tar)) as t:
        t.extractall(dest)


def fresh_copy(src, dst):
    for suffix in ("", "-journal"):
        if os.path.exists(dst + suffix):
            os.remove(dst + suffix)
    shutil.copyfile(src, dst)
    os.sync()  # So writing the copy back does not land in the timed run.


def drain(fd, sink):
    """Reads the terminal's side of a pty until the tool closes it."""
    while True:
        try:
            data = os.read(fd, 65536)
        except OSError:
            return
        if not data:
            return
        sink.append(data)


def child_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed_run(tool, map_path, on_pty):
    """One run; returns (wall seconds, CPU seconds, report line, bytes shown on the terminal)."""
    shown = []
    cpu0 = child_cpu()
    if on_pty:
        master, slave = pty.openpty()
        reader = threading.Thread(target=drain, args=(master, shown))
        reader.start()
        stderr = slave
    else:
        stderr = subprocess.PIPE
    t0 = time.perf_counter()
    p = subprocess.Popen([tool, map_path, "1000"], stdout=subprocess.PIPE, stderr=stderr)
    if on_pty:
        os.close(slave)
    out, err = p.communicate()
    elapsed = time.perf_counter() - t0
    cpu = child_cpu() - cpu0
    if on_pty:
        reader.join()
        os.close(master)
    if p.returncode != 0:
        sys.exit(f"{tool} failed ({p.returncode}): {err}")
    if not on_pty and err:
        sys.exit(f"{tool} wrote to a piped standard error: {err!r}")
    return elapsed, cpu, out.decode(), len(b"".join(shown))


def instructions(tool, map_path, on_pty, log):
    """User-space instructions of one run under cachegrind."""
    cmd = ["valgrind", "--tool=cachegrind", "--cache-sim=no", "--cachegrind-out-file=/dev/null",
           f"--log-file={log}", tool, map_path, "1000"]
    shown = []
    if on_pty:
        master, slave = pty.openpty()
        reader = threading.Thread(target=drain, args=(master, shown))
        reader.start()
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        reader.join()
        os.close(master)
    else:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        sys.exit(f"valgrind {tool} failed ({p.returncode})")
    with open(log) as f:
        text = f.read()
    os.remove(log)
    for line in text.splitlines():
        if "I   refs:" in line:
            return int(line.split("I   refs:")[1].replace(",", "").strip())
    sys.exit(f"no instruction count in valgrind's log:\n{text}")


def stored(path):
    db = sqlite3.connect(path)
    values = db.execute("SELECT count(*), total(pos) FROM blocks").fetchone()
    db.close()
    return values


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--blocks", type=int, default=1200000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--base", default=None,
                    help="a revision without the status, to compare the piped runs with")
    ap.add_argument("--work", default=os.path.join(ROOT, "build-progress-bench"))
    ap.add_argument("--instructions", action="store_true",
                    help="also count each contender's instructions once under valgrind")
    ap.add_argument("--scratch", default=None,
                    help="directory for the copies run on (default: the work directory)")
    args = ap.parse_args()
    if args.rounds < 5:
        sys.exit("at least 5 rounds")

    if args.base is None:
        added = subprocess.run(["git", "-C", ROOT, "log", "--diff-filter=A", "--format=%H", "--",
                                "src/terminal_line.cpp"], check=True, capture_output=True,
                               text=True).stdout.split()
        args.base = added[-1] + "~1"
    base_src = os.path.join(args.work, "base-src")
    export_revision(args.base, base_src)
    build(ROOT, os.path.join(args.work, "new"), ["mapprune", "mapprune_genmap"])
    build(base_src, os.path.join(args.work, "base"), ["mapprune"])
    tools = {"base": os.path.join(args.work, "base", "mapprune"),
             "new": os.path.join(args.work, "new", "mapprune")}

    source = os.path.join(args.work, f"map-{args.blocks}-{args.seed}.sqlite")
    if not os.path.exists(source):
        subprocess.run([os.path.join(args.work, "new", "mapprune_genmap"), "--blocks",
                        str(args.blocks), "--seed", str(args.seed), source + ".tmp"], check=True)
        os.replace(source + ".tmp", source)
    scratch = os.path.join(args.scratch or args.work, "progress-cost-scratch.sqlite")

    contenders = [("base, pipe", "base", False), ("new, pipe", "new", False),
                  ("new, pty", "new", True)]
    times = {name: [] for name, _, _ in contenders}
    cpus = {name: [] for name, _, _ in contenders}
    pipe_ratios, pty_ratios, pipe_cpu_ratios, pty_cpu_ratios = [], [], [], []
    want = None
    for r in range(args.rounds):
        order = contenders[r % 3:] + contenders[:r % 3]
        this_round = {}
        for name, tool, on_pty in order:
            fresh_copy(source, scratch)
            t, cpu, report, shown = timed_run(tools[tool], scratch, on_pty)
            left = stored(scratch)
            if want is None:
                want = (report, left)
            if (report, left) != want:
                sys.exit(f"{name} left {left} and reported {report!r}; expected {want}")
            if on_pty and shown == 0:
                sys.exit("nothing was shown on the terminal")
            this_round[name] = (t, cpu)
            times[name].append(t)
            cpus[name].append(cpu)
            print(f"round {r + 1}, {name}: {t:.2f} s, CPU {cpu:.2f} s" +
                  (f", {shown} bytes shown" if on_pty else ""), flush=True)
        base, pipe, tty = (this_round[n] for n in ("base, pipe", "new, pipe", "new, pty"))
        pipe_ratios.append(pipe[0] / base[0])
        pty_ratios.append(tty[0] / pipe[0])
        pipe_cpu_ratios.append(pipe[1] / base[1])
        pty_cpu_ratios.append(tty[1] / pipe[1])
    counts = {}
    if args.instructions:
        if shutil.which("valgrind") is None:
            sys.exit("--instructions needs valgrind (Debian package valgrind)")
        for name, tool, on_pty in contenders:
            fresh_copy(source, scratch)
            counts[name] = instructions(tools[tool], scratch, on_pty, scratch + ".vglog")
            print(f"{name}: {counts[name]:,} instructions", flush=True)
    os.remove(scratch)

    print(f"\n{args.blocks:,} blocks, seed {args.seed}, {args.rounds} rounds, base {args.base}, "
          f"copies in {os.path.dirname(scratch)}; "
          f"{want[0].strip()}")
    print("| run | median wall s | median CPU s |")
    print("|---|---:|---:|")
    for name, _, _ in contenders:
        print(f"| {name} | {statistics.median(times[name]):.2f} | {statistics.median(cpus[name]):.2f} |")
    print("median per-round ratios (wall, CPU):")
    print(f"  new/base, stderr on a pipe: {statistics.median(pipe_ratios):.4f}, "
          f"{statistics.median(pipe_cpu_ratios):.4f}")
    print(f"  pty/pipe, new build:        {statistics.median(pty_ratios):.4f}, "
          f"{statistics.median(pty_cpu_ratios):.4f}")
    if counts:
        print("instruction ratios:")
        print(f"  new/base, stderr on a pipe: {counts['new, pipe'] / counts['base, pipe']:.5f}")
        print(f"  pty/pipe, new build:        {counts['new, pty'] / counts['new, pipe']:.5f}")


if __name__ == "__main__":
    main()
