#!/usr/bin/env python3
"""Times mapprune-preview against mapprune on the same generated maps.

On fresh copies of each map it runs, alternating, `mapprune-preview -o PICTURE MAP L`
and `mapprune MAP L`, checks that the preview's first line names exactly the counts
of mapprune's report and that the preview left the map byte for byte as it was,
and prints the median wall times, the median per-round ratio and the preview's
peak memory against its bound (16 bytes a block + 64 MiB + the picture's surface).

    bench/preview_speed.py                          # 300,000 blocks, 3 rounds
    bench/preview_speed.py --blocks 300000,1200000  # both sizes, interleaved
"""

import argparse
import hashlib
import os
import re
import statistics
import struct
import subprocess
import sys

from run import fresh_copy, timed  # The benchmark's own helpers, beside this file.

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    return struct.unpack(">II", head[16:24])


def build(build_dir):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                    "-DMAPPRUNE_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--parallel", str(min(8, os.cpu_count() or 2)),
                    "--target", "mapprune", "mapprune-preview", "mapprune_genmap"], check=True,
                   stdout=subprocess.DEVNULL)


class Size:
    def __init__(self, blocks, args):
        self.blocks = blocks
        self.source = os.path.join(args.work, f"map-{blocks}-{args.seed}.sqlite")
        if not os.path.exists(self.source):
            subprocess.run([os.path.join(args.work, "mapprune_genmap"), "--blocks", str(blocks),
                            "--seed", str(args.seed), self.source + ".tmp"], check=True)
            os.replace(self.source + ".tmp", self.source)
        self.size = os.path.getsize(self.source)
        self.preview_times, self.tool_times, self.ratios = [], [], []
        self.peak, self.surface = 0, 0

    def run_round(self, work, limit):
        scratch = os.path.join(work, "preview-scratch.sqlite")
        picture = os.path.join(work, "preview-scratch.png")
        fresh_copy(self.source, scratch)
        before = digest(scratch)
        t_preview, rss, out = timed([os.path.join(work, "mapprune-preview"), "-o", picture,
                                     scratch, str(limit)])
        if digest(scratch) != before:
            sys.exit("mapprune-preview changed the map")
        width, height = png_size(picture)
        t_tool, _, report = timed([os.path.join(work, "mapprune"), scratch, str(limit)])
        counts = re.match(r"map\.sqlite: removed (\d+ of \d+ blocks .*)", report).group(1)
        if out.splitlines()[0] != f"{scratch}: would remove {counts}":
            sys.exit(f"counts differ: {out.splitlines()[0]!r} against {report.strip()!r}")
        os.remove(scratch)
        self.preview_times.append(t_preview)
        self.tool_times.append(t_tool)
        self.ratios.append(t_preview / t_tool)
        self.peak = max(self.peak, rss)
        self.surface = width * height * 4
        print(f"{self.blocks} blocks, round {len(self.ratios)}: preview {t_preview:.3f} s, "
              f"mapprune {t_tool:.2f} s, ratio {t_preview / t_tool:.3f}, preview peak "
              f"{rss / 2**20:.1f} MiB", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--blocks", default="300000",
                    help="map sizes, comma separated; their rounds are interleaved")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--limit", type=int, default=1000)
    ap.add_argument("--work", default=os.path.join(ROOT, "build-bench"),
                    help="build and scratch directory (needs about 2x the largest map)")
    args = ap.parse_args()
    if args.rounds < 3:
        sys.exit("at least 3 rounds")

    build(args.work)
    sizes = [Size(int(b), args) for b in args.blocks.split(",")]
    for _ in range(args.rounds):
        for size in sizes:
            size.run_round(args.work, args.limit)

    print(f"\nlimit {args.limit}, {args.rounds} rounds, seed {args.seed}")
    print("| blocks | map MiB | preview s | mapprune s | preview/mapprune | target | "
          "peak MiB | bound MiB |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for s in sizes:
        bound = 16 * s.blocks + 64 * 2**20 + s.surface
        print(f"| {s.blocks:,} | {s.size / 2**20:.0f} | {statistics.median(s.preview_times):.3f} "
              f"| {statistics.median(s.tool_times):.2f} | {statistics.median(s.ratios):.3f} | 0.25 "
              f"| {s.peak / 2**20:.0f} | {bound / 2**20:.0f} |")


if __name__ == "__main__":
    main()
