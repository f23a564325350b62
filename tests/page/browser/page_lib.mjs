// What the page tests share: the built programs, a map and its page in a fresh
// directory, Debian's chromium driven by playwright-core, the mouse aimed at
// block coordinates, and the page's counts read from its text and set against
// the dry run's. A missing browser or playwright-core fails the test.
import { execFileSync, spawnSync } from "node:child_process";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export const chromium_path = process.env.MAPPRUNE_CHROMIUM || "/usr/bin/chromium";

// The programs come from CTest: --areas PATH --genmap PATH.
export function programs() {
  const args = process.argv.slice(2);
  const get = (flag) => {
    const i = args.indexOf(flag);
    if (i < 0 || i + 1 >= args.length) throw new Error("usage: node TEST.mjs --areas PATH --genmap PATH");
    return args[i + 1];
  };
  return { areas: get("--areas"), genmap: get("--genmap") };
}

export async function launch() {
  let chromium;
  try {
    ({ chromium } = await import("playwright-core"));
  } catch (e) {
    throw new Error("playwright-core is not installed in tests/page/browser (scripts/deps.sh runs npm ci): " + e.message);
  }
  if (!fs.existsSync(chromium_path)) throw new Error("no browser at " + chromium_path + " (scripts/deps.sh installs chromium)");
  const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  return chromium.launch({ executablePath: chromium_path, headless: true, args });
}

// Scratch directories, removed when the test passes and kept to look at when not.
const scratches = [];
export function scratch(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "mapprune-page-" + name + "-"));
  scratches.push(dir);
  return dir;
}

export function genmap(prog, file, options) {
  execFileSync(prog.genmap, [...options, file], { stdio: ["ignore", "ignore", "inherit"] });
  return file;
}

// Runs mapprune-areas; returns { status, stdout, stderr }.
export function areas(prog, args, env = {}) {
  const r = spawnSync(prog.areas, args, { encoding: "utf8", env: { ...process.env, ...env }, maxBuffer: 1 << 28 });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}
export function dryRunJson(prog, args) {
  const r = areas(prog, ["--dry-run", "--json", ...args]);
  assert.equal(r.status, 0, "the dry run failed: " + r.stderr);
  return JSON.parse(r.stdout);
}
export function dryRunText(prog, args) {
  const r = areas(prog, ["--dry-run", ...args]);
  assert.equal(r.status, 0, "the dry run failed: " + r.stderr);
  return r.stdout;
}

// Writes the page with the built program and checks that the dry run's text
// still went to standard output beside it.
export function writePage(prog, dir, args, env = {}) {
  const html = path.join(dir, "page.html");
  const r = areas(prog, ["--dry-run", "--html", html, ...args], env);
  assert.equal(r.status, 0, "mapprune-areas --html failed: " + r.stderr);
  assert.match(r.stdout, /: would remove \d+ of \d+ blocks/);
  return html;
}

export async function openPage(browser, html, viewport = { width: 1400, height: 900 }) {
  const context = await browser.newContext({ viewport, acceptDownloads: true });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto("file://" + html);
  await page.waitForFunction(() => window.mapprunePage && (window.mapprunePage.ready || window.mapprunePage.error), null, { timeout: 30000 });
  const error = await page.evaluate(() => window.mapprunePage.error);
  assert.equal(error, "", "the page failed to start");
  page.errors = errors;
  return page;
}

// The page point of block edge (b, v) in a view ("top": x, z; "side": x, y).
export async function point(page, view, b, v) {
  return page.evaluate(([w, b, v]) => window.mapprunePage.point(w, b, v), [view, b, v]);
}
// The middle of block (b, v).
export async function middle(page, view, b, v) { return point(page, view, b + 0.5, v + 0.5); }

export async function drag(page, from, to, { shift = false, steps = 8 } = {}) {
  if (shift) await page.keyboard.down("Shift");
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps });
  await page.mouse.up();
  if (shift) await page.keyboard.up("Shift");
  await settle(page);
}
export async function click(page, at) {
  await page.mouse.click(at.x, at.y);
  await settle(page);
}
// Two frames: the page recounts and redraws in the next animation frame.
export async function settle(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// The page's counts as it shows them: the totals' lines and one line per area.
export async function shown(page) {
  const counts = await page.textContent("#counts");
  const areaLines = await page.$$eval("#areas li", (l) => l.map((x) => x.textContent));
  return { lines: counts.split("\n").filter((l) => l !== ""), areaLines };
}

// Reads every number of the page's text into the keys of the dry run's JSON.
export function parseShown(s) {
  const num = (re) => {
    for (const l of s.lines) {
      const m = l.match(re);
      if (m) return Number(m[1]);
    }
    return undefined;
  };
  const out = {
    removed: num(/would remove (?:about )?(\d+) of/),
    total: num(/would remove (?:about )?\d+ of (\d+) blocks/),
    kept: num(/^blocks kept: +(?:about )?(\d+)/),
    data_bytes_kept: num(/^block data kept: .*\((\d+) bytes\)/),
    data_bytes_removed: num(/^block data removed: .*\((\d+) bytes\)/),
    built: num(/^built, kept: +(?:about )?(\d+)/),
    natural_only: num(/^natural, removed: +(?:about )?(\d+)/),
    unreadable: num(/^unreadable, kept: +(?:about )?(\d+)/),
  };
  out.areas = s.areaLines.map((l) => {
    const m = l.match(/^(area [0-9]+|area (\S+)): \[(-?\d+), (-?\d+), (-?\d+)\]-\[(-?\d+), (-?\d+), (-?\d+)\]: (?:touched by (?:about )?(\d+) blocks?, .*\((\d+) bytes\) of block data|touches no block)/);
    assert.ok(m, "an area line the page shows is not as the dry run writes it: " + l);
    return {
      shown: m[1], min: [m[3], m[4], m[5]].map(Number), max: [m[6], m[7], m[8]].map(Number),
      blocks: m[9] === undefined ? 0 : Number(m[9]), data_bytes: m[10] === undefined ? 0 : Number(m[10]),
    };
  });
  return out;
}

// Every number the page shows equals the dry run's, and every line it shows is
// one of the dry run's text, word for word.
export function assertSameAsDryRun(s, json, text) {
  const p = parseShown(s);
  for (const k of ["total", "removed", "kept", "data_bytes_kept", "data_bytes_removed"]) {
    assert.equal(p[k], json[k], k + ": the page shows " + p[k] + ", the dry run " + json[k]);
  }
  if ("built" in json) {
    for (const k of ["built", "natural_only", "unreadable"]) assert.equal(p[k], json[k], k);
  } else {
    assert.equal(p.built, undefined, "a page without natural lists shows no built blocks");
  }
  assert.equal(p.areas.length, json.areas.length, "the number of areas");
  json.areas.forEach((a, i) => {
    const b = p.areas[i];
    const name = a.name.startsWith("area ") ? a.name : "area " + a.name;
    assert.equal(b.shown, name, "the name of area " + (i + 1));
    assert.deepEqual(b.min, a.min, "the min corner of " + name);
    assert.deepEqual(b.max, a.max, "the max corner of " + name);
    assert.equal(b.blocks, a.blocks, "the blocks of " + name);
    assert.equal(b.data_bytes, a.data_bytes, "the data bytes of " + name);
  });
  const tool = new Set(text.split("\n"));
  for (const l of [...s.lines, ...s.areaLines]) assert.ok(tool.has(l), "the dry run prints no such line: " + l + "\n" + text);
}

// Saves what a click (or key) downloads into dir; returns its path and text.
export async function download(page, dir, action) {
  const [d] = await Promise.all([page.waitForEvent("download"), action()]);
  const file = path.join(dir, d.suggestedFilename());
  await d.saveAs(file);
  return { file, text: fs.readFileSync(file, "utf8") };
}

// The words of a command line as a POSIX shell splits it, for the quoting the
// page writes: plain words and single quotes.
export function shellWords(line) {
  const words = [];
  let w = null;
  for (let i = 0; i < line.length; ++i) {
    const c = line[i];
    if (c === " ") { if (w !== null) words.push(w); w = null; continue; }
    if (c === "'") {
      const j = line.indexOf("'", i + 1);
      assert.ok(j > i, "an unclosed quote in " + line);
      w = (w || "") + line.slice(i + 1, j);
      i = j;
      continue;
    }
    if (c === "\\") { w = (w || "") + line[++i]; continue; }
    w = (w || "") + c;
  }
  if (w !== null) words.push(w);
  return words;
}

// The command line of the cut, as the page gives it, made a dry run: its areas
// and options, with --dry-run --json before them.
export function commandAsDryRun(prog, command) {
  const lines = command.split("\n").filter((l) => l && !l.startsWith("#"));
  assert.equal(lines.length, 1, "one command line: " + command);
  const words = shellWords(lines[0]);
  assert.equal(words[0], "mapprune-areas");
  assert.ok(!words.includes("--dry-run"), "the command is the cut itself");
  return dryRunJson(prog, words.slice(1));
}

export async function areasOf(page) { return page.evaluate(() => window.mapprunePage.areas); }
export async function countsOf(page) { return page.evaluate(() => window.mapprunePage.counts); }
export async function statusOf(page) { return (await page.textContent("#status")).trim(); }

// Runs the named steps in order, each reported; the first failure fails the run.
export async function run(name, body) {
  const started = Date.now();
  let failed = 0, passed = 0;
  const step = async (what, fn) => {
    try {
      await fn();
      ++passed;
      console.log("ok: " + what);
    } catch (e) {
      ++failed;
      console.log("FAILED: " + what + "\n" + (e && e.stack || e));
      throw e;
    }
  };
  try {
    await body(step);
  } catch (e) {
    if (failed === 0) { ++failed; console.log("FAILED: " + name + "\n" + (e && e.stack || e)); }
  }
  if (failed === 0) for (const d of scratches) fs.rmSync(d, { recursive: true, force: true });
  else console.log("kept for a look: " + scratches.join(" "));
  console.log("took " + (Date.now() - started) + " ms");
  console.log(name + ": " + passed + " passed, " + failed + " failed");
  process.exitCode = failed ? 1 : 0;
}
