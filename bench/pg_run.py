#!/usr/bin/env python3
"""Times the PostgreSQL run against what an expert types into psql.

It starts a throwaway server of its own (scripts/pg_server.sh, a Unix socket
only, stopped again on exit), loads one generated map (mapprune_genmap's blocks,
copied by mapprune_pg_load into a table made as the world's server makes it:
smallint coordinates, nullable data, the key in place from the start) into a
template database, and times, each on a fresh copy of it, in an order that
rotates from round to round:

  one box        pg_driver MAP LIMIT, against psql's
                 BEGIN; DELETE FROM blocks WHERE NOT (<the box in block
                 coordinates>); COMMIT; VACUUM (FULL) blocks;
  1,000 boxes    a cube around spawn plus random boxes of 16..300 world units
                 anywhere on the map, against psql with an OR of the 1,000 box
                 tests (the slowest contender by far: run --psql-rounds times)
  10,000 boxes   the same kind, against psql's one-box time

and the dry run (pg_driver --dry-run) of each. Every run's kept set is checked
against an independent decision in Python. The driver decides many boxes with a
grid of buckets over block columns (tests/pg/pg_driver.cpp), a stand-in for the
area index of mapprune-areas.

It prints medians and per-round ratios, the client's peak RSS (wait4) and the
server backend's peak resident memory (VmHWM, which counts the shared buffers it
touched, and the peak of RssAnon, its private memory) polled from /proc, and the
bytes that cross the socket in each direction, counted by a relay in front of
the server for one dry run and one run of each kind.

    bench/pg_run.py                          # 1,200,000 blocks, 5 rounds: ~15 min, ~6 GB disk
    bench/pg_run.py --blocks 300000 --rounds 3

Everything lives in --work (default build-bench-pg/ in the checkout): the
release build and the generated map; the server's directory is under /tmp.
"""

import argparse
import hashlib
import os
import random
import re
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import threading
import time

from run import decode  # The SQLite benchmark's independent decode of a position.

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 2**20
PSQL = "/usr/lib/postgresql/15/bin/psql"
WORK = ""
SOCKET_DIR = ""


def block_span(lo, hi):
    """The block coordinates whose 16 units touch lo..hi (world, inclusive)."""
    return lo // 16, hi // 16


def spans(box):
    return [block_span(box[a], box[a + 3]) for a in range(3)]


def random_boxes(n, seed, extent):
    """A cube around spawn, then random boxes of 16..300 world units each way."""
    rng = random.Random(seed)
    boxes = [(-500, -500, -500, 500, 500, 500)]
    while len(boxes) < n:
        lo, hi = [], []
        for mn, mx in extent:
            size = rng.randint(16, 300)
            at = rng.randint(mn, mx - size + 1)
            lo.append(at)
            hi.append(at + size - 1)
        boxes.append(tuple(lo + hi))
    return boxes


def kept_blocks(blocks, boxes):
    """The blocks touching any box, decided box by box over a grid of columns."""
    cells = {}
    cell = 8
    for b in boxes:
        (x0, x1), _, (z0, z1) = spans(b)
        for cx in range(x0 // cell, x1 // cell + 1):
            for cz in range(z0 // cell, z1 // cell + 1):
                cells.setdefault((cx, cz), []).append(spans(b))
    kept = []
    for x, y, z in blocks:
        for (x0, x1), (y0, y1), (z0, z1) in cells.get((x // cell, z // cell), ()):
            if x0 <= x <= x1 and y0 <= y <= y1 and z0 <= z <= z1:
                kept.append((x, y, z))
                break
    return sorted(kept)


def fingerprint(rows):
    h = hashlib.sha256()
    for r in rows:
        h.update(("%d,%d,%d;" % r).encode())
    return h.hexdigest()[:16]


def psql(database, sql, check=True):
    r = subprocess.run([PSQL, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", SOCKET_DIR, "-U",
                        "mapprune", "-d", database, "-At", "-c", sql],
                       capture_output=True, text=True)
    if check and r.returncode != 0:
        sys.exit(f"psql failed: {r.stderr.strip()}")
    return r.stdout


def map_text(database, socket_dir=None):
    return f"pg:host={socket_dir or SOCKET_DIR} user=mapprune dbname={database}"


def fresh_copy():
    psql("postgres", "DROP DATABASE IF EXISTS run")
    psql("postgres", "CREATE DATABASE run TEMPLATE base STRATEGY FILE_COPY")
    os.sync()  # So writing the copy back does not land in the timed run.


def stored_rows():
    out = psql("run", "COPY (SELECT posx, posy, posz FROM blocks ORDER BY 1, 2, 3) TO STDOUT")
    return [tuple(int(v) for v in line.split("\t")) for line in out.splitlines()]


class backend_watch:
    """Polls /proc for the run database's backend and keeps its peak memory."""

    def __init__(self):
        self.hwm = self.anon = 0
        self.stop = False
        self.thread = threading.Thread(target=self.poll, daemon=True)
        self.thread.start()

    def poll(self):
        while not self.stop:
            for pid in os.listdir("/proc"):
                if not pid.isdigit():
                    continue
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        if not f.read().startswith(b"postgres: mapprune run "):
                            continue
                    with open(f"/proc/{pid}/status") as f:
                        for line in f:
                            key, _, value = line.partition(":")
                            if key == "VmHWM":
                                self.hwm = max(self.hwm, int(value.split()[0]) * 1024)
                            elif key == "RssAnon":
                                self.anon = max(self.anon, int(value.split()[0]) * 1024)
                except OSError:
                    continue
            time.sleep(0.02)

    def done(self):
        self.stop = True
        self.thread.join()
        return self.hwm, self.anon


def timed(cmd):
    """Runs cmd; returns (seconds, client peak RSS, server peaks, stdout)."""
    # GNU time's child is forked from GNU time, not from this process, whose
    # memory would otherwise count in the child's peak until it execs.
    rss_file = os.path.join(WORK, "rss.txt")
    watch = backend_watch()
    with open(os.path.join(WORK, "out.txt"), "w+b") as out, \
            open(os.path.join(WORK, "err.txt"), "w+b") as err:
        t0 = time.perf_counter()
        status = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file] + cmd,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err).returncode
        elapsed = time.perf_counter() - t0
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read().decode(), err.read().decode()
    server = watch.done()
    if status != 0:
        sys.exit(f"{' '.join(cmd[:2])} failed: {stderr.strip()}")
    with open(rss_file) as f:
        rss = int(f.read().split()[-1]) * 1024
    return elapsed, rss, server, stdout


class relay:
    """Forwards a second socket directory to the server, counting the bytes."""

    def __init__(self, directory):
        self.directory = directory
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, ".s.PGSQL.5432")
        if os.path.exists(path):
            os.remove(path)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(8)
        self.up = self.down = 0
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            client, _ = self.listener.accept()
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            server.connect(os.path.join(SOCKET_DIR, ".s.PGSQL.5432"))
            threading.Thread(target=self.pump, args=(client, server, "up"), daemon=True).start()
            threading.Thread(target=self.pump, args=(server, client, "down"), daemon=True).start()

    def pump(self, src, dst, direction):
        try:
            while True:
                data = src.recv(1 << 16)
                if not data:
                    break
                dst.sendall(data)
                with self.lock:
                    setattr(self, direction, getattr(self, direction) + len(data))
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def measure(self, cmd):
        """Runs cmd through the relay; the bytes (to the server, from it)."""
        with self.lock:
            self.up = self.down = 0
        subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
        time.sleep(0.2)  # The last bytes of the goodbye.
        with self.lock:
            return self.up, self.down


def expert_sql(boxes):
    tests = " OR ".join(
        "(" + " AND ".join(f"{c} BETWEEN {lo} AND {hi}"
                           for c, (lo, hi) in zip(("posx", "posy", "posz"), spans(b))) + ")"
        for b in boxes)
    return f"BEGIN;\nDELETE FROM blocks WHERE NOT ({tests});\nCOMMIT;\nVACUUM (FULL) blocks;\n"


class scenario:
    def __init__(self, name, boxes, args, blocks):
        self.name = name
        self.boxes = boxes
        self.boxes_file = os.path.join(WORK, f"boxes-{len(boxes)}.txt")
        with open(self.boxes_file, "w") as f:
            for b in boxes:
                f.write(" ".join(map(str, b)) + "\n")
        self.sql = os.path.join(WORK, f"expert-{len(boxes)}.sql")
        with open(self.sql, "w") as f:
            f.write(expert_sql(boxes))
        t0 = time.perf_counter()
        self.want = kept_blocks(blocks, boxes)
        print(f"{name}: {len(self.want):,} of {len(blocks):,} blocks kept "
              f"(decided in Python in {time.perf_counter() - t0:.1f} s)", flush=True)
        self.times = {"driver": [], "psql": [], "dry": []}
        self.peak = {k: 0 for k in self.times}
        self.server = {k: (0, 0) for k in self.times}
        self.bytes = {}  # before, estimated after, after
        self.decided = ""  # "on the server" or "here", as the driver says

    def driver_cmd(self, dry=False, socket_dir=None):
        cmd = [os.path.join(WORK, "pg_driver")] + (["--dry-run"] if dry else [])
        if len(self.boxes) == 1:
            return cmd + [map_text("run", socket_dir), str(self.boxes[0][3])]
        return cmd + ["--boxes", self.boxes_file, map_text("run", socket_dir)]

    def psql_cmd(self, socket_dir=None):
        return [PSQL, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", socket_dir or SOCKET_DIR,
                "-U", "mapprune", "-d", "run", "-f", self.sql]

    def run(self, contender):
        fresh_copy()
        if contender == "dry":
            elapsed, rss, server, out = timed(self.driver_cmd(dry=True))
            m = re.search(r"would remove (\d+) of (\d+) blocks", out)
            if int(m.group(2)) - int(m.group(1)) != len(self.want):
                sys.exit(f"{self.name}: the dry run's counts differ: {out}")
            self.bytes["before"] = int(re.search(r"table bytes (\d+)", out).group(1))
            self.bytes["estimate"] = int(re.search(r"after about (\d+)", out).group(1))
        else:
            cmd = self.driver_cmd() if contender == "driver" else self.psql_cmd()
            elapsed, rss, server, out = timed(cmd)
            got = stored_rows()
            if got != self.want:
                sys.exit(f"{self.name}: {contender} kept {len(got)} blocks ({fingerprint(got)}), "
                         f"expected {len(self.want)} ({fingerprint(self.want)})")
            if contender == "driver":
                self.bytes["after"] = int(re.search(r"-> (\d+) bytes", out).group(1))
                self.decided = re.search(r"decided (.*)", out).group(1)
                if "held back" in out:
                    print(f"  {self.name}: the space was held back by older transactions")
        self.times[contender].append(elapsed)
        self.peak[contender] = max(self.peak[contender], rss)
        self.server[contender] = tuple(max(a, b) for a, b in zip(self.server[contender], server))
        return elapsed

    def median(self, contender):
        return statistics.median(self.times[contender]) if self.times[contender] else float("nan")


def build():
    subprocess.run(["bash", "-c", ". scripts/deps.sh && need_packages \"${BUILD_PACKAGES[@]}\" "
                    "postgresql python3 time"], cwd=ROOT, check=True)
    subprocess.run(["cmake", "-S", ROOT, "-B", WORK, "-DCMAKE_BUILD_TYPE=Release",
                    "-DMAPPRUNE_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", WORK, "--parallel", str(min(8, os.cpu_count() or 2)),
                    "--target", "pg_driver", "mapprune_pg_load", "mapprune_genmap"],
                   check=True, stdout=subprocess.DEVNULL)


def main():
    global WORK, SOCKET_DIR
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--blocks", type=int, default=1_200_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--psql-rounds", type=int, default=3,
                    help="rounds of psql's 1,000-box statement, a minute each")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--limit", type=int, default=1000, help="the one box: -LIMIT..LIMIT")
    ap.add_argument("--work", default=os.path.join(ROOT, "build-bench-pg"))
    args = ap.parse_args()
    WORK = os.path.abspath(args.work)
    os.makedirs(WORK, exist_ok=True)
    build()

    source = os.path.join(WORK, f"map-{args.blocks}-{args.seed}.sqlite")
    if not os.path.exists(source):
        subprocess.run([os.path.join(WORK, "mapprune_genmap"), "--blocks", str(args.blocks),
                        "--seed", str(args.seed), source + ".tmp"], check=True)
        os.replace(source + ".tmp", source)
    db = sqlite3.connect(source)
    blocks = [decode(p) for (p,) in db.execute("SELECT pos FROM blocks")]
    db.close()

    SOCKET_DIR = f"/tmp/mapprune-pg-bench-{os.getpid()}"
    # Checkpoints are kept out of the timed runs: each contender starts on a
    # freshly checkpointed copy, and a run's WAL then fits before the next.
    subprocess.run(["bash", os.path.join(ROOT, "scripts/pg_server.sh"), "start", SOCKET_DIR,
                    str(os.getpid()), "max_wal_size=16GB", "checkpoint_timeout=1h"], check=True)
    try:
        bench(args, source, blocks)
    finally:
        subprocess.run(["bash", os.path.join(ROOT, "scripts/pg_server.sh"), "stop", SOCKET_DIR])
        shutil.rmtree(SOCKET_DIR + "-relay", ignore_errors=True)


def bench(args, source, blocks):
    psql("postgres", "CREATE DATABASE base")
    t0 = time.perf_counter()
    subprocess.run([os.path.join(WORK, "mapprune_pg_load"), source, map_text("base")], check=True)
    size = int(psql("base", "SELECT pg_total_relation_size('blocks')"))
    print(f"{len(blocks):,} blocks loaded in {time.perf_counter() - t0:.1f} s: "
          f"table {size / MIB:.0f} MiB", flush=True)

    extent = [(-3200, 3199), (-512, 511), (-3200, 3199)]  # mapprune_genmap's defaults
    one = scenario("one box", [(-args.limit,) * 3 + (args.limit,) * 3], args, blocks)
    many = scenario("1,000 boxes", random_boxes(1000, args.seed, extent), args, blocks)
    most = scenario("10,000 boxes", random_boxes(10000, args.seed, extent), args, blocks)

    for r in range(args.rounds):
        line = []
        for s, contenders in ((one, ["driver", "psql", "dry"]), (many, ["driver", "psql", "dry"]),
                              (most, ["driver", "dry"])):
            if s is many and r >= args.psql_rounds:
                contenders = ["driver", "dry"]
            k = r % len(contenders)
            for c in contenders[k:] + contenders[:k]:
                line.append(f"{s.name} {c} {s.run(c):.2f} s")
        print(f"round {r + 1}: " + ", ".join(line), flush=True)

    rel = relay(SOCKET_DIR + "-relay")
    traffic = []
    for s in (one, many, most):
        for what, cmd in (("dry run", s.driver_cmd(dry=True, socket_dir=rel.directory)),
                          ("run", s.driver_cmd(socket_dir=rel.directory)),
                          ("psql", s.psql_cmd(socket_dir=rel.directory))):
            if what == "psql" and s is most:
                continue
            fresh_copy()
            traffic.append((s.name, what) + rel.measure(cmd))

    report(args, one, many, most, traffic)


def report(args, one, many, most, traffic):
    version = psql("postgres", "SHOW server_version").strip()
    print(f"\n{args.rounds} rounds ({args.psql_rounds} of psql's 1,000 boxes), PostgreSQL "
          f"{version}, {os.cpu_count()} cores; medians, ratios as medians of the rounds'")
    print("| areas | kept blocks | decided | run s | psql s | run/psql | target | dry run s "
          "| dry/run | size before MiB | estimated after MiB | after MiB |")
    print("|---|---:|---|" + "---:|" * 9)
    base = one.median("psql")
    for s, target, against in ((one, "≤ 1.1× psql", "psql"), (many, "≤ 0.5× psql", "psql"),
                               (most, "≤ 1.5× psql's one box", None)):
        theirs = s.median(against) if against else base
        ratios = ([a / b for a, b in zip(s.times["driver"], s.times["psql"])] if against else
                  [a / base for a in s.times["driver"]])
        before, estimate, after = (s.bytes[k] for k in ("before", "estimate", "after"))
        print(f"| {s.name} | {len(s.want):,} | {s.decided} | {s.median('driver'):.2f} "
              f"| {theirs:.2f} "
              f"| {statistics.median(ratios):.3f} | {target} | {s.median('dry'):.2f} "
              f"| {s.median('dry') / s.median('driver'):.3f} | {before / MIB:.0f} "
              f"| {estimate / MIB:.1f} | {after / MIB:.1f} |")
    print("\npeak memory, MiB: the client's RSS; the server backend's VmHWM (shared buffers it "
          "touched included) / RssAnon (its own)")
    print("| areas | run | dry run | psql | server: run | server: dry run | server: psql |")
    print("|---|" + "---:|" * 6)
    for s in (one, many, most):
        def srv(c):
            hwm, anon = s.server[c]
            return f"{hwm / MIB:.0f} / {anon / MIB:.0f}" if hwm else "-"
        print(f"| {s.name} | {s.peak['driver'] / MIB:.0f} | {s.peak['dry'] / MIB:.0f} "
              f"| {s.peak['psql'] / MIB:.0f} | {srv('driver')} | {srv('dry')} | {srv('psql')} |"
              if s.times["psql"] else
              f"| {s.name} | {s.peak['driver'] / MIB:.0f} | {s.peak['dry'] / MIB:.0f} | - "
              f"| {srv('driver')} | {srv('dry')} | - |")
    print("\nbytes through the socket (one run each)")
    print("| areas | what | to the server | from the server | per block |")
    print("|---|---|---:|---:|---:|")
    for name, what, up, down in traffic:
        print(f"| {name} | {what} | {up:,} | {down:,} | {(up + down) / args.blocks:.1f} |")


if __name__ == "__main__":
    main()
