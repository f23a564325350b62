// Run by bench/page_browser.py: opens the page in headless chromium a few
// times and reads the page's own timings: when it was ready to use (since the
// navigation began), and each redraw while an area is dragged and resized by
// the mouse. Prints one JSON object.
//
//   node bench/page_browser.mjs PAGE.html ROUNDS MOVES
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const [page_path, rounds_text, moves_text] = process.argv.slice(2);
const rounds = Number(rounds_text || 3), moves = Number(moves_text || 120);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const { chromium } = await import(path.join(root, "tests/page/browser/node_modules/playwright-core/index.mjs"));
const executablePath = process.env.MAPPRUNE_CHROMIUM || "/usr/bin/chromium";
if (!fs.existsSync(executablePath)) throw new Error("no browser at " + executablePath);
const browser = await chromium.launch({ executablePath, headless: true, args: process.getuid() === 0 ? ["--no-sandbox"] : [] });

const frame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
const out = { ready_ms: [], load_ms: [], wall_ms: [], redraw_ms: [], frames: 0 };
try {
  for (let round = 0; round < rounds; ++round) {
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    const t0 = Date.now();
    await page.goto("file://" + path.resolve(page_path), { waitUntil: "commit" });
    await page.waitForFunction(() => window.mapprunePage && (window.mapprunePage.ready || window.mapprunePage.error), null, { timeout: 60000, polling: 5 });
    out.wall_ms.push(Date.now() - t0);
    const s = await page.evaluate(() => ({ error: window.mapprunePage.error, ...window.mapprunePage.stats }));
    if (s.error) throw new Error("the page failed: " + s.error);
    out.ready_ms.push(s.readyMs);
    out.load_ms.push(s.loadMs);
    // The first area (the largest, over most of the map): select it, drag it
    // about, then drag its north-east handle; a frame after each move.
    const areas = await page.evaluate(() => window.mapprunePage.areas);
    const a = areas[0];
    // A quarter of the way in: the other areas lie about the middle.
    const bx = (3 * Number(BigInt(a.min[0]) / 16n) + Number(BigInt(a.max[0]) / 16n)) / 4;
    const bz = (3 * Number(BigInt(a.min[2]) / 16n) + Number(BigInt(a.max[2]) / 16n)) / 4;
    const at = await page.evaluate(([x, z]) => window.mapprunePage.point("top", x, z), [bx, bz]);
    await page.mouse.click(at.x, at.y);
    await frame(page);
    const before = (await page.evaluate(() => window.mapprunePage.stats)).redraws.length;
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    for (let i = 1; i <= moves; ++i) {
      // A path from where the button went down, a few pixels a frame.
      await page.mouse.move(at.x + 60 * Math.sin(i / 9), at.y + 40 * (1 - Math.cos(i / 7)));
      await frame(page);
    }
    await page.mouse.up();
    await frame(page);
    const ne = await page.evaluate(([a]) => {
      const x = Number(BigInt(a.max[0]) / 16n) + 1, z = Number(BigInt(a.max[2]) / 16n) + 1;
      return window.mapprunePage.point("top", x, z);
    }, [(await page.evaluate(() => window.mapprunePage.areas))[0]]);
    await page.mouse.move(ne.x, ne.y);
    await page.mouse.down();
    for (let i = 1; i <= moves; ++i) {
      await page.mouse.move(ne.x - 50 * Math.abs(Math.sin(i / 11)), ne.y + 30 * Math.abs(Math.sin(i / 13)));
      await frame(page);
    }
    await page.mouse.up();
    await frame(page);
    const moved = (await page.evaluate(() => window.mapprunePage.areas))[0];
    if (moved.min[0] === a.min[0] && moved.max[0] === a.max[0]) throw new Error("the drags left the area where it was");
    const r = (await page.evaluate(() => window.mapprunePage.stats)).redraws.slice(before);
    out.redraw_ms.push(...r);
    out.frames += r.length;
    await page.close();
  }
} finally {
  await browser.close();
}
if (process.env.PAGE_BENCH_ALL) console.error(JSON.stringify(out.redraw_ms.map((v, i) => [i, v]).sort((a, b) => b[1] - a[1]).slice(0, 15)));
console.log(JSON.stringify(out));
