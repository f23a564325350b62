#!/usr/bin/env python3
"""Times mapprune against the plain-SQL way of pruning a map.

On identical fresh copies of one generated map it runs, alternating, `mapprune MAP L`
and the sqlite3 shell with one equivalent DELETE and VACUUM. It checks that both
leave exactly the blocks an independent decode in Python says should stay, and
prints the median wall times, the median per-pair ratio and mapprune's peak memory.

    bench/run.py                          # 300,000 blocks, 3 pairs
    bench/run.py --blocks 300000,1200000  # both sizes, interleaved, with scaling
"""

import argparse
import hashlib
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def shell_sql(limit):
    """The hand-written alternative: the same decode and limit test in SQL."""
    x = "(((pos + 2048) & 4095) - 2048)"
    r = "((pos + 2048) >> 12)"
    y = f"((({r} + 2048) & 4095) - 2048)"
    z = f"(((((({r} + 2048) >> 12) + 2048) & 4095)) - 2048)"
    inside = " AND ".join(
        f"16 * {c} <= {limit} AND 16 * {c} + 15 >= {-limit}" for c in (x, y, z))
    return (f"DELETE FROM blocks WHERE pos IN "
            f"(SELECT pos FROM blocks WHERE NOT ({inside}));\nVACUUM;\n")


def decode(pos):
    def field(v):
        f = v & 0xFFF
        return f - 4096 if f >= 2048 else f
    x = field(pos)
    r = (pos - x) >> 12
    y = field(r)
    z = field((r - y) >> 12)
    return x, y, z


def expected_kept(path, limit):
    db = sqlite3.connect(path)
    kept = []
    for (pos,) in db.execute("SELECT pos FROM blocks"):
        if all(16 * c <= limit and 16 * c + 15 >= -limit for c in decode(pos)):
            kept.append(pos)
    db.close()
    return sorted(kept)


def stored(path):
    db = sqlite3.connect(path)
    values = sorted(p for (p,) in db.execute("SELECT pos FROM blocks"))
    freelist = db.execute("PRAGMA freelist_count").fetchone()[0]
    db.close()
    return values, freelist


def fingerprint(values):
    return hashlib.sha256(",".join(map(str, values)).encode()).hexdigest()[:16]


def fresh_copy(src, dst):
    for suffix in ("", "-journal"):
        if os.path.exists(dst + suffix):
            os.remove(dst + suffix)
    shutil.copyfile(src, dst)
    os.sync()  # So writing the copy back does not land in the next timed run.


def timed(cmd, stdin_text=None):
    """Runs cmd under GNU time; returns (seconds, peak RSS bytes, stdout)."""
    t0 = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "maxrss=%M"] + cmd, input=stdin_text,
                       capture_output=True, text=True)
    elapsed = time.perf_counter() - t0
    if p.returncode != 0:
        sys.exit(f"{cmd[0]} failed ({p.returncode}): {p.stderr.strip()}")
    rss_kib = int(re.search(r"maxrss=(\d+)", p.stderr).group(1))
    return elapsed, rss_kib * 1024, p.stdout


def build(build_dir):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                    "-DMAPPRUNE_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--parallel", str(os.cpu_count() or 2),
                    "--target", "mapprune", "mapprune_genmap"], check=True,
                   stdout=subprocess.DEVNULL)


class Size:
    """One map size under test, with everything measured on it."""

    def __init__(self, blocks, args):
        self.blocks = blocks
        self.source = os.path.join(args.work, f"map-{blocks}-{args.seed}.sqlite")
        if not os.path.exists(self.source):
            subprocess.run([os.path.join(args.work, "mapprune_genmap"), "--blocks", str(blocks),
                            "--seed", str(args.seed), self.source + ".tmp"], check=True)
            os.replace(self.source + ".tmp", self.source)
        self.size = os.path.getsize(self.source)
        self.want = expected_kept(self.source, args.limit)
        self.tool_times, self.shell_times, self.ratios, self.peak = [], [], [], 0

    def run_pair(self, tool, sql, limit, scratch):
        fresh_copy(self.source, scratch)
        t_tool, rss, out = timed([tool, scratch, str(limit)])
        got, free = stored(scratch)
        if got != self.want or free != 0:
            sys.exit(f"mapprune left {len(got)} blocks ({fingerprint(got)}), free pages {free}; "
                     f"expected {len(self.want)} ({fingerprint(self.want)})")
        fresh_copy(self.source, scratch)
        t_shell, _, _ = timed(["sqlite3", scratch], sql)
        got_shell, _ = stored(scratch)
        if got_shell != self.want:
            sys.exit(f"the shell left {len(got_shell)} blocks, expected {len(self.want)}")
        os.remove(scratch)
        self.tool_times.append(t_tool)
        self.shell_times.append(t_shell)
        self.ratios.append(t_tool / t_shell)
        self.peak = max(self.peak, rss)
        print(f"{self.blocks} blocks, pair {len(self.ratios)}: mapprune {t_tool:.2f} s, "
              f"shell {t_shell:.2f} s, ratio {t_tool / t_shell:.3f}, peak {rss / 2**20:.1f} MiB; "
              f"{out.strip()}", flush=True)

    def per_block_us(self):
        return statistics.median(self.tool_times) / self.blocks * 1e6


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--blocks", default="300000",
                    help="map sizes, comma separated; their pairs are interleaved")
    ap.add_argument("--pairs", type=int, default=3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--limit", type=int, default=1000)
    ap.add_argument("--work", default=os.path.join(ROOT, "build-bench"),
                    help="build and scratch directory (needs about 3x the largest map)")
    args = ap.parse_args()
    if args.pairs < 3:
        sys.exit("at least 3 pairs")

    build(args.work)
    tool = os.path.join(args.work, "mapprune")
    sizes = [Size(int(b), args) for b in args.blocks.split(",")]
    sql = shell_sql(args.limit)
    scratch = os.path.join(args.work, "scratch.sqlite")
    # Interleaving sizes and alternating the two contenders spreads any drift of
    # the machine's speed evenly over everything compared.
    for _ in range(args.pairs):
        for size in sizes:
            size.run_pair(tool, sql, args.limit, scratch)

    phys = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    print(f"\nlimit {args.limit}, {args.pairs} pairs, seed {args.seed}, "
          f"{subprocess.run(['sqlite3', '--version'], capture_output=True, text=True).stdout.split()[0]}")
    print("| blocks | map MiB | mapprune s | shell s | ratio | us/block | scaling | peak MiB | bound MiB |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for size in sizes:
        budget = min(size.size, phys // 4)
        bound = 8 * size.blocks + budget + 32 * 2**20
        print(f"| {size.blocks:,} | {size.size / 2**20:.0f} | {statistics.median(size.tool_times):.2f} "
              f"| {statistics.median(size.shell_times):.2f} | {statistics.median(size.ratios):.3f} "
              f"| {size.per_block_us():.2f} | {size.per_block_us() / sizes[0].per_block_us():.2f} "
              f"| {size.peak / 2**20:.0f} | {bound / 2**20:.0f} |")


if __name__ == "__main__":
    main()
