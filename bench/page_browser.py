#!/usr/bin/env python3
"""Times the page of `mapprune-areas --dry-run --html` in headless chromium.

On a generated map of --blocks blocks (1,200,000 by default) with three areas,
the first over most of the map, it writes the page with a release build and has
bench/page_browser.mjs open it --rounds times, reading the page's own timings:

  ready     from the start of the navigation until the page is ready to use
            (its data inflated and counted, both views drawn): target 2 s
  redraw    each frame's recount and redraw while the first area is dragged
            about and then resized by its handle, one frame per mouse move:
            target under 16 ms, median and worst

and prints them with the page's weight. It needs chromium and the page tests'
node modules (scripts/deps.sh installs both).

    bench/page_browser.py                       # build-page-b-rel, 1,200,000 blocks
    bench/page_browser.py --build build-rel --blocks 300000 --rounds 5
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build(build_dir):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                    "-DMAPPRUNE_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--parallel", "4", "--target", "mapprune-areas",
                    "mapprune_genmap"], check=True, stdout=subprocess.DEVNULL)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-page-b-rel"))
    ap.add_argument("--work", default=None, help="where the map and page go (default BUILD/page-bench)")
    ap.add_argument("--blocks", type=int, default=1200000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--moves", type=int, default=120, help="mouse moves per drag")
    args = ap.parse_args()
    build_dir = os.path.abspath(args.build)
    work = os.path.abspath(args.work or os.path.join(build_dir, "page-bench"))
    os.makedirs(work, exist_ok=True)
    build(build_dir)

    map_path = os.path.join(work, "map-%d.sqlite" % args.blocks)
    if not os.path.exists(map_path):
        subprocess.run([os.path.join(build_dir, "mapprune_genmap"), "--blocks", str(args.blocks),
                        map_path + ".part"], check=True, stdout=subprocess.DEVNULL)
        os.rename(map_path + ".part", map_path)
    page = os.path.join(work, "page-%d.html" % args.blocks)
    areas = ["big=-2400,-400,-2400,2400,400,2400", "spawn=-100,-50,-100,100,50,100", "far=2000,0,2000:300"]
    t0 = time.monotonic()
    subprocess.run([os.path.join(build_dir, "mapprune-areas"), "--dry-run", "--html", page, map_path] + areas,
                   check=True, stdout=subprocess.DEVNULL)
    write_s = time.monotonic() - t0

    r = subprocess.run(["node", os.path.join(ROOT, "bench", "page_browser.mjs"), page, str(args.rounds),
                        str(args.moves)], check=True, capture_output=True, text=True)
    got = json.loads(r.stdout.strip().splitlines()[-1])
    redraw = sorted(got["redraw_ms"])
    if not redraw:
        sys.exit("no redraw was timed")
    p95 = redraw[min(len(redraw) - 1, int(0.95 * len(redraw)))]
    print("blocks:               %d" % args.blocks)
    print("page:                 %.1f MB (%d bytes), written with the dry run in %.2f s" %
          (os.path.getsize(page) / 1e6, os.path.getsize(page), write_s))
    print("ready (page's own):   median %.0f ms, worst %.0f ms over %d rounds (target 2000 ms)" %
          (statistics.median(got["ready_ms"]), max(got["ready_ms"]), args.rounds))
    print("  of which its code:  median %.0f ms (inflating, counting, the first drawing)" %
          statistics.median(got["load_ms"]))
    print("  seen by the driver: median %.0f ms from navigation to ready" % statistics.median(got["wall_ms"]))
    print("redraw while dragging: median %.2f ms, 95th %.2f ms, worst %.2f ms over %d frames (target < 16 ms)" %
          (statistics.median(redraw), p95, redraw[-1], len(redraw)))
    ok = max(got["ready_ms"]) <= 2000 and redraw[-1] < 16
    print("targets:              " + ("met" if ok else "MISSED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
