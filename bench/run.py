#!/usr/bin/env python3
"""Times mapprune against the best prunes a user can type into the sqlite3 shell.

Each map size is generated in both layouts (the packed `pos` key of older maps and
the `split` x, y, z columns of today's; the same blocks in the same order). On
identical fresh copies of one generated map, each round runs, in an order that
rotates from round to round:

  mapprune          `mapprune MAP L`
  squeezed          the same, with the machine's memory presented as the map's size
                    (a preloaded shim), so that its cache budget is a quarter of the map
  expert            the shell with PRAGMA secure_delete = OFF, a cache the size of the
                    map, DELETE FROM blocks WHERE NOT (<the limit test>); VACUUM, where
                    the test is written on pos for a pos map and as BETWEENs over the
                    limit's block range on x, y and z for a split one
  plain             the shell with DELETE ... WHERE pos IN (SELECT ...); VACUUM (rowid
                    IN on a split map), default settings

It checks that all four leave exactly the blocks an independent decision in Python
keeps (on the decoded pos, or on the columns), with no free pages, and prints per
layout medians, the medians of the per-round ratios, microseconds per block, and
peak memory against mapprune's bound.

Before mapprune's prune, on the same fresh copy, each round also times the preview,
`mapprune-preview -o PICTURE MAP L`: it checks that the preview left the map byte
for byte as it was and that its first line names exactly the counts of mapprune's
report, and prints its median time, the median per-round ratio preview/mapprune and
its peak memory against its bound (16 bytes a block + 64 MiB + the picture's surface).

    bench/run.py                 # 300,000 and 1,200,000 blocks in both layouts, 5 rounds:
                                 # ~12 min, ~5 GB free
    bench/run.py --big           # then one round at 5,000,000 blocks per layout (without
                                 # the plain statement): ~10 min and ~13 GiB free more each
    bench/run.py --layouts split --sizes 300000    # a quick look at one of them
    bench/run.py --sizes 1200000 --removed 10,50,90 --paths --no-plain
                                 # the two ways to cut against each other where a box
                                 # removes a tenth, half and nine tenths of each map

--baseline PROGRAM adds `baseline`: another build's mapprune on the same box.
--removed P,... replaces the one box of --limit by, for each percentage, the box that
removes the nearest share to P% of the blocks of each map. --paths adds two
contenders, `by row` and `carry`: mapprune with the test-only MAPPRUNE_CUT_PATH
forcing one way to cut, so that the crossover of the two can be read off.

Everything lives in --work (default build-bench/ in the checkout): the release
build, the generated maps (kept for later runs), the scratch copy and the shell's
and mapprune's temporary VACUUM files (SQLITE_TMPDIR points there).
"""

import argparse
import hashlib
import os
import re
import shutil
import sqlite3
import statistics
import struct
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 2**20
BIG_BLOCKS = 5_000_000


LAYOUTS = ("pos", "split")


def min_limit(coords):
    """The smallest limit L whose box -L..L keeps the block of `coords`."""
    return max(16 * c if c >= 0 else -16 * c - 15 for c in coords)


def limit_removing(path, percent, layout="pos"):
    """The limit whose box removes the share of the map's blocks nearest percent%."""
    db = sqlite3.connect(path)
    if layout == "split":
        needs = sorted(min_limit(row) for row in db.execute("SELECT x, y, z FROM blocks"))
    else:
        needs = sorted(min_limit(decode(pos)) for (pos,) in db.execute("SELECT pos FROM blocks"))
    db.close()
    keep = max(1, round(len(needs) * (100 - percent) / 100))
    return needs[keep - 1]


def limit_test(limit, layout="pos"):
    """The tool's keep test written out on the layout's columns, as a user would type it."""
    if layout == "split":
        lo, hi = -limit // 16, limit // 16
        return " AND ".join(f"{c} BETWEEN {lo} AND {hi}" for c in "xyz")
    x = "(((pos + 2048) & 4095) - 2048)"
    r = "((pos + 2048) >> 12)"
    y = f"((({r} + 2048) & 4095) - 2048)"
    z = f"(((((({r} + 2048) >> 12) + 2048) & 4095)) - 2048)"
    return " AND ".join(f"16 * {c} <= {limit} AND 16 * {c} + 15 >= {-limit}" for c in (x, y, z))


def plain_sql(limit, layout="pos"):
    key = "rowid" if layout == "split" else "pos"
    return (f"DELETE FROM blocks WHERE {key} IN "
            f"(SELECT {key} FROM blocks WHERE NOT ({limit_test(limit, layout)}));\nVACUUM;\n")


def expert_sql(limit, map_bytes, layout="pos"):
    return (f"PRAGMA secure_delete = OFF;\nPRAGMA cache_size = -{map_bytes // 1024};\n"
            f"DELETE FROM blocks WHERE NOT ({limit_test(limit, layout)});\nVACUUM;\n")


def decode(pos):
    def field(v):
        f = v & 0xFFF
        return f - 4096 if f >= 2048 else f
    x = field(pos)
    r = (pos - x) >> 12
    y = field(r)
    z = field((r - y) >> 12)
    return x, y, z


def expected_kept(path, limit, layout="pos"):
    """What the tool must keep, sorted as stored() gives it: the pos values of a pos
    map, the (x, y, z) rows of a split one."""
    def keep(coords):
        return all(16 * c <= limit and 16 * c + 15 >= -limit for c in coords)
    db = sqlite3.connect(path)
    if layout == "split":
        kept = [row for row in db.execute("SELECT x, y, z FROM blocks") if keep(row)]
    else:
        kept = [pos for (pos,) in db.execute("SELECT pos FROM blocks") if keep(decode(pos))]
    db.close()
    return sorted(kept)


def stored(path, layout="pos"):
    """The map's blocks, sorted (pos values, or (x, y, z) rows of a split map), and
    its count of free pages."""
    db = sqlite3.connect(path)
    query = "SELECT x, y, z FROM blocks" if layout == "split" else "SELECT pos FROM blocks"
    values = sorted(row if layout == "split" else row[0] for row in db.execute(query))
    freelist = db.execute("PRAGMA freelist_count").fetchone()[0]
    db.close()
    return values, freelist


def fingerprint(values):
    return hashlib.sha256(",".join(map(str, values)).encode()).hexdigest()[:16]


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


def fresh_copy(src, dst):
    for suffix in ("", "-journal"):
        if os.path.exists(dst + suffix):
            os.remove(dst + suffix)
    shutil.copyfile(src, dst)
    os.sync()  # So writing the copy back does not land in the next timed run.


def timed(cmd, stdin_path=None, env=None):
    """Runs cmd; returns (seconds, peak RSS bytes, stdout). Exits on failure. The peak
    comes from GNU time, whose own child is forked small: a child of this process
    would count the pages it shares with it before its exec, and this process holds
    the expected blocks of every map."""
    peak_file = os.path.join(WORK, "peak.txt")
    with open(stdin_path or os.devnull, "rb") as stdin, \
            open(os.path.join(WORK, "out.txt"), "w+b") as out, \
            open(os.path.join(WORK, "err.txt"), "w+b") as err:
        t0 = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_file] + cmd, stdin=stdin,
                           stdout=out, stderr=err, env=env)
        elapsed = time.perf_counter() - t0
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read().decode(), err.read().decode()
    if p.returncode != 0:
        sys.exit(f"{' '.join(cmd[:2])} failed ({p.returncode}): {stderr.strip()}")
    with open(peak_file) as f:
        peak_kib = int(f.read().split()[-1])
    return elapsed, peak_kib * 1024, stdout


def build(build_dir):
    subprocess.run(["bash", "-c", ". scripts/deps.sh && need_packages \"${BUILD_PACKAGES[@]}\" \"${BENCH_PACKAGES[@]}\""],
                   cwd=ROOT, check=True)
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                    "-DMAPPRUNE_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--parallel", str(min(8, os.cpu_count() or 2)),
                    "--target", "mapprune", "mapprune-preview", "mapprune_genmap",
                    "mapprune_memory_shim"],
                   check=True, stdout=subprocess.DEVNULL)


def usable_memory():
    """What mapprune reads: physical memory, or a lower control-group limit."""
    phys = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    for f in ("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"):
        try:
            text = open(f).read().strip()
        except OSError:
            continue
        if text.isdigit() and 0 < int(text) < phys:
            phys = int(text)
    return phys


def budget(map_bytes, memory):
    """mapprune's page cache budget (memory_budget.cpp)."""
    return max(min(map_bytes, memory // 4), 2000 * 1024)


CONTENDERS = ["mapprune", "squeezed", "expert", "plain"]
# The contenders that run mapprune with one way to cut forced (--paths).
FORCED = {"by row": "by_row", "carry": "carry"}
# mapprune of another build (--baseline), on the same box.
ALL_CONTENDERS = CONTENDERS + list(FORCED) + ["baseline"]
BASELINE = ""


def map_path(blocks, seed, layout="pos"):
    # pos maps keep the names they had before there was a second layout.
    return os.path.join(WORK, f"map-{'split-' if layout == 'split' else ''}{blocks}-{seed}.sqlite")


def generated_map(blocks, seed, layout="pos"):
    """The generated map of `blocks` blocks in WORK, made the first time it is asked for."""
    path = map_path(blocks, seed, layout)
    if not os.path.exists(path):
        subprocess.run([os.path.join(WORK, "mapprune_genmap"), "--blocks", str(blocks),
                        "--seed", str(seed), "--layout", layout, path + ".tmp"], check=True)
        os.replace(path + ".tmp", path)
    return path


class Size:
    """One map size under test, with everything measured on it."""

    def __init__(self, blocks, layout, args, removed=None):
        self.blocks = blocks
        self.layout = layout
        self.source = generated_map(blocks, args.seed, layout)
        self.size = os.path.getsize(self.source)
        self.limit = args.limit if removed is None else limit_removing(self.source, removed, layout)
        self.want = expected_kept(self.source, self.limit, layout)
        self.removed_percent = 100 * (1 - len(self.want) / blocks)
        self.times = {c: [] for c in ALL_CONTENDERS}
        self.peak = {c: 0 for c in ALL_CONTENDERS}
        self.preview_times, self.preview_peak, self.surface = [], 0, 0
        self.sql = {}
        for name, text in (("expert", expert_sql(self.limit, self.size, layout)),
                           ("plain", plain_sql(self.limit, layout))):
            self.sql[name] = os.path.join(WORK, f"{name}-{layout}-{blocks}-{self.limit}.sql")
            with open(self.sql[name], "w") as f:
                f.write(text)

    def run(self, contender, args, scratch):
        env = dict(os.environ, SQLITE_TMPDIR=TMP)
        if contender in ("mapprune", "squeezed", "baseline") or contender in FORCED:
            tool = BASELINE if contender == "baseline" else os.path.join(WORK, "mapprune")
            cmd = [tool, scratch, str(self.limit)]
            stdin = None
            if contender in FORCED:
                env.update(MAPPRUNE_CUT_PATH=FORCED[contender])
            if contender == "squeezed":
                env.update(LD_PRELOAD=os.path.join(WORK, "libmapprune_memory_shim.so"),
                           MAPPRUNE_PHYS_BYTES=str(self.size))
        else:
            cmd, stdin = ["sqlite3", scratch], self.sql[contender]
        fresh_copy(self.source, scratch)
        if contender == "mapprune":
            preview_first_line = self.preview(args, scratch)
        elapsed, rss, out = timed(cmd, stdin, env)
        if contender == "mapprune":
            counts = re.match(r"map\.sqlite: removed (\d+ of \d+ blocks .*)", out).group(1)
            if preview_first_line != f"{scratch}: would remove {counts}":
                sys.exit(f"counts differ: {preview_first_line!r} against {out.strip()!r}")
        got, free = stored(scratch, self.layout)
        if got != self.want or free != 0:
            sys.exit(f"{contender} left {len(got)} blocks ({fingerprint(got)}), free pages {free}; "
                     f"expected {len(self.want)} ({fingerprint(self.want)})")
        os.remove(scratch)
        self.times[contender].append(elapsed)
        self.peak[contender] = max(self.peak[contender], rss)
        return elapsed, rss, out.strip()

    def preview(self, args, scratch):
        """Times the preview on the fresh copy; returns its first line."""
        picture = os.path.join(WORK, "preview.png")
        before = digest(scratch)
        elapsed, rss, out = timed([os.path.join(WORK, "mapprune-preview"), "-o", picture,
                                   scratch, str(self.limit)])
        if digest(scratch) != before:
            sys.exit("mapprune-preview changed the map")
        width, height = png_size(picture)
        self.surface = width * height * 4
        self.preview_times.append(elapsed)
        self.preview_peak = max(self.preview_peak, rss)
        return out.splitlines()[0]

    def run_round(self, order, args, scratch):
        line = []
        for contender in order:
            elapsed, rss, _ = self.run(contender, args, scratch)
            line.append(f"{contender} {elapsed:.2f} s ({rss / MIB:.0f} MiB)")
        n = len(self.times["mapprune"])
        print(f"{self.layout} {self.blocks:,} blocks, {self.removed_percent:.1f}% removed, "
              f"round {n}: " + ", ".join(line) +
              f", preview {self.preview_times[-1]:.2f} s ({self.preview_peak / MIB:.0f} MiB)"
              f"; mapprune/expert {self.ratio('mapprune', 'expert')[-1]:.3f}", flush=True)

    def ratio(self, a, b):
        return [x / y for x, y in zip(self.times[a], self.times[b])]

    def median_ratio(self, a, b):
        return statistics.median(self.ratio(a, b)) if self.times[a] and self.times[b] else float("nan")

    def preview_ratio(self):
        return [x / y for x, y in zip(self.preview_times, self.times["mapprune"])]

    def preview_bound(self):
        return 16 * self.blocks + 64 * MIB + self.surface

    def median(self, contender):
        return statistics.median(self.times[contender]) if self.times[contender] else float("nan")

    def per_block_us(self):
        return self.median("mapprune") / self.blocks * 1e6


def free_disk_needed(sizes_bytes, work_has):
    """Source maps not yet made, plus the scratch copy, its journal and VACUUM's copy."""
    largest = max(sizes_bytes)
    return sum(b for b, have in zip(sizes_bytes, work_has) if not have) + 2.2 * largest


def first_of_layout(sizes, layout):
    """The smallest size run on `layout`, the base of its "vs first"."""
    return min((s for s in sizes if s.layout == layout), key=lambda s: s.blocks)


def md_table(header, rows):
    """A table in Markdown, the first column left-aligned and the others right."""
    print("\n| " + " | ".join(header) + " |")
    print("|---|" + "---:|" * (len(header) - 1))
    for row in rows:
        print("| " + " | ".join(row) + " |")


def report(sizes, memory, rounds):
    version = subprocess.run(["sqlite3", "--version"], capture_output=True, text=True)
    print(f"\n{rounds} rounds, SQLite {version.stdout.split()[0]}, usable memory "
          f"{memory / 2**30:.1f} GiB, {os.cpu_count()} cores")
    print("| layout | blocks | removed % | map MiB | mapprune s | expert s | plain s | mapprune/expert "
          "| mapprune/plain | squeezed s | squeezed/mapprune | us/block | vs first "
          "| peak MiB | bound MiB | squeezed peak MiB | its bound MiB |")
    print("|---|" + "---:|" * 16)
    for s in sizes:
        first = first_of_layout(sizes, s.layout)
        bound = 8 * s.blocks + budget(s.size, memory) + 32 * MIB
        squeezed_bound = 8 * s.blocks + budget(s.size, s.size) + 32 * MIB
        print(f"| {s.layout} | {s.blocks:,} | {s.removed_percent:.1f} | {s.size / MIB:.0f} "
              f"| {s.median('mapprune'):.2f} "
              f"| {s.median('expert'):.2f} | {s.median('plain'):.2f} "
              f"| {s.median_ratio('mapprune', 'expert'):.3f} "
              f"| {s.median_ratio('mapprune', 'plain'):.3f} "
              f"| {s.median('squeezed'):.2f} "
              f"| {s.median_ratio('squeezed', 'mapprune'):.3f} "
              f"| {s.per_block_us():.2f} | {s.per_block_us() / first.per_block_us():.2f} "
              f"| {s.peak['mapprune'] / MIB:.0f} | {bound / MIB:.0f} "
              f"| {s.peak['squeezed'] / MIB:.0f} | {squeezed_bound / MIB:.0f} |")
        for c in CONTENDERS:
            if s.peak[c] > (squeezed_bound if c == "squeezed" else bound) and c in (
                    "mapprune", "squeezed", *FORCED):
                print(f"  {c} on the {s.layout} map of {s.blocks:,} blocks went over its "
                      "memory bound")
    if "baseline" in CONTENDERS:
        md_table(("layout", "blocks", "removed %", "baseline s", "mapprune s", "mapprune/baseline"),
                 [(s.layout, f"{s.blocks:,}", f"{s.removed_percent:.1f}", f"{s.median('baseline'):.2f}",
                   f"{s.median('mapprune'):.2f}", f"{s.median_ratio('mapprune', 'baseline'):.3f}")
                  for s in sizes])
    if "carry" in CONTENDERS:
        md_table(("layout", "blocks", "removed %", "by row s", "carry s", "carry/by row",
                  "by row/expert", "carry/expert", "by row peak MiB", "carry peak MiB"),
                 [(s.layout, f"{s.blocks:,}", f"{s.removed_percent:.1f}", f"{s.median('by row'):.2f}",
                   f"{s.median('carry'):.2f}", f"{s.median_ratio('carry', 'by row'):.3f}",
                   f"{s.median_ratio('by row', 'expert'):.3f}",
                   f"{s.median_ratio('carry', 'expert'):.3f}", f"{s.peak['by row'] / MIB:.0f}",
                   f"{s.peak['carry'] / MIB:.0f}") for s in sizes])
    print("\n| layout | blocks | map MiB | preview s | mapprune s | preview/mapprune | target "
          "| preview peak MiB | its bound MiB |")
    print("|---|" + "---:|" * 8)
    for s in sizes:
        print(f"| {s.layout} | {s.blocks:,} | {s.size / MIB:.0f} "
              f"| {statistics.median(s.preview_times):.3f} | {s.median('mapprune'):.2f} "
              f"| {statistics.median(s.preview_ratio()):.3f} | 0.25 "
              f"| {s.preview_peak / MIB:.0f} | {s.preview_bound() / MIB:.0f} |")
        if s.preview_peak > s.preview_bound():
            print(f"  the preview on the {s.layout} map of {s.blocks:,} blocks went over its "
                  "memory bound")


WORK = TMP = ""


def main():
    global WORK, TMP, BASELINE
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--sizes", "--blocks", dest="blocks", default="300000,1200000",
                    help="map sizes in blocks, comma separated; their rounds are interleaved")
    ap.add_argument("--layouts", default=",".join(LAYOUTS),
                    help="the layouts to generate each size in, comma separated (pos, split)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--big", action="store_true",
                    help=f"afterwards one round at {BIG_BLOCKS:,} blocks per layout (4.3 GB maps)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--limit", type=int, default=1000)
    ap.add_argument("--removed", help="percentages of blocks to remove, comma separated; each "
                    "picks its own box per map in place of --limit")
    ap.add_argument("--paths", action="store_true",
                    help="also time mapprune with each way to cut forced (by row, carry)")
    ap.add_argument("--no-plain", action="store_true", help="leave out the plain statement")
    ap.add_argument("--baseline", help="a mapprune program of another build to time beside")
    ap.add_argument("--work", default=os.path.join(ROOT, "build-bench"),
                    help="build, map and scratch directory")
    args = ap.parse_args()
    if args.rounds < 5:
        sys.exit("at least 5 rounds")
    WORK = os.path.abspath(args.work)
    TMP = os.path.join(WORK, "tmp")
    os.makedirs(TMP, exist_ok=True)

    blocks = [int(b) for b in args.blocks.split(",")]
    layouts = args.layouts.split(",")
    if not layouts or any(layout not in LAYOUTS for layout in layouts):
        sys.exit(f"--layouts takes {' and '.join(LAYOUTS)}, comma separated")
    all_blocks = blocks + ([BIG_BLOCKS] if args.big else [])
    maps = [(b, layout) for b in all_blocks for layout in layouts]
    # About 860 bytes of file per block for the generator's maps, in either layout.
    guess = [b * 860 for b, _ in maps]
    have = [os.path.exists(map_path(b, args.seed, layout)) for b, layout in maps]
    need = free_disk_needed(guess, have)
    free = shutil.disk_usage(WORK).free
    print(f"free disk in {WORK}: {free / 2**30:.1f} GiB, needed about {need / 2**30:.1f} GiB",
          flush=True)
    if free < need:
        sys.exit("not enough free disk")

    build(WORK)
    memory = usable_memory()
    scratch = os.path.join(WORK, "scratch.sqlite")
    if args.no_plain:
        CONTENDERS.remove("plain")
    if args.paths:
        CONTENDERS.extend(FORCED)
    if args.baseline:
        BASELINE = os.path.abspath(args.baseline)
        CONTENDERS.append("baseline")
    removed = [None] if not args.removed else [float(p) for p in args.removed.split(",")]
    sizes = [Size(b, layout, args, p) for b in blocks for layout in layouts for p in removed]
    # Interleaving the sizes and layouts and rotating the order of the contenders
    # spreads any drift of the machine's speed evenly over everything compared.
    for r in range(args.rounds):
        k = r % len(CONTENDERS)
        order = CONTENDERS[k:] + CONTENDERS[:k]
        for size in sizes:
            size.run_round(order, args, scratch)
    report(sizes, memory, args.rounds)

    for layout in layouts if args.big else ():
        big = Size(BIG_BLOCKS, layout, args)
        # The plain statement is left out here: its default cache makes it by far
        # the slowest, and the round is about how mapprune scales.
        big.run_round(("mapprune", "squeezed", "expert"), args, scratch)
        first = first_of_layout(sizes, layout)
        print(f"\n{layout}, {BIG_BLOCKS:,} blocks, one round: map {big.size / MIB:.0f} MiB; "
              f"mapprune {big.median('mapprune'):.2f} s ({big.per_block_us():.2f} us/block, "
              f"{big.per_block_us() / first.per_block_us():.2f} of the first size), "
              f"squeezed {big.median('squeezed'):.2f} s, expert {big.median('expert'):.2f} s; "
              f"mapprune/expert "
              f"{big.ratio('mapprune', 'expert')[0]:.3f}; peak {big.peak['mapprune'] / MIB:.0f} MiB "
              f"of a bound of {(8 * big.blocks + budget(big.size, memory) + 32 * MIB) / MIB:.0f} MiB, "
              f"squeezed peak {big.peak['squeezed'] / MIB:.0f} MiB")


if __name__ == "__main__":
    main()
