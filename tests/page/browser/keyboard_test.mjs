// The page driven by the keyboard alone: select, move, grow and shrink, add a
// box, rename it, type exact corners (to the ends of the 64-bit range), work in
// the side view, delete and undo, zoom, help; then its areas file and command
// line must give the dry run the numbers the page shows.
import assert from "node:assert/strict";
import path from "node:path";
import * as lib from "./page_lib.mjs";

const prog = lib.programs();

lib.run("keyboard", async (step) => {
  const dir = lib.scratch("keyboard");
  // The packed layout here; the mouse test takes the split one.
  const map = lib.genmap(prog, path.join(dir, "map.sqlite"), ["--blocks", "20000", "--spread", "40", "--height", "8"]);
  const html = lib.writePage(prog, dir, [map, "spawn=-64,-32,-64,63,31,63"]);
  const browser = await lib.launch();
  try {
    const page = await lib.openPage(browser, html);
    const key = async (k) => { await page.keyboard.press(k); await lib.settle(page); };
    const box = async (i) => { const a = (await lib.areasOf(page))[i]; return [a.name, a.min, a.max]; };
    await page.focus("#top");

    await step("n selects; arrows, PageDown and Ctrl+arrows move and resize by blocks", async () => {
      await key("n");
      assert.equal(await page.evaluate(() => window.mapprunePage.selected), 0);
      await key("ArrowRight");
      await key("ArrowRight");
      await key("Shift+ArrowUp");
      await key("PageDown");
      assert.deepEqual(await box(0), ["spawn", ["-32", "-48", "96"], ["95", "15", "223"]]);
      await key("Control+ArrowRight");
      await key("Control+Shift+ArrowLeft");
      assert.deepEqual(await box(0), ["spawn", ["-16", "-48", "96"], ["111", "15", "223"]]);
    });

    await step("in the side view the arrows move and grow along y", async () => {
      await page.focus("#side");
      await key("ArrowUp");
      await key("Control+ArrowDown");
      assert.deepEqual(await box(0), ["spawn", ["-16", "-48", "96"], ["111", "31", "223"]]);
      await page.focus("#top");
    });

    await step("a adds a box, r renames it, e takes exact corners", async () => {
      await key("a");
      assert.equal((await lib.areasOf(page)).length, 2);
      assert.equal(await page.evaluate(() => window.mapprunePage.selected), 1);
      await key("r");
      await page.keyboard.type("pond");
      await key("Enter");
      await key("Escape");  // back to the map
      assert.equal((await box(1))[0], "pond");
      await key("e");
      for (const v of ["-300", "-20", "-300", "-200", "20", "-200"]) {
        await page.keyboard.type(v);
        await page.keyboard.press("Tab");
      }
      await key("Enter");
      assert.deepEqual(await box(1), ["pond", ["-300", "-20", "-300"], ["-200", "20", "-200"]]);
    });

    await step("typed corners the tool refuses are refused, its extremes kept exactly", async () => {
      const cases = [
        ["12x", /"12x" is not a number/],
        ["9223372036854775808", /"9223372036854775808" is out of the 64-bit range/],
        ["", /"" is not a number/],
      ];
      for (const [text, message] of cases) {
        await page.fill("#f-x2", text);
        await page.press("#f-x2", "Enter");
        assert.match(await lib.statusOf(page), message, text);
        assert.deepEqual((await box(1))[2], ["-200", "20", "-200"], "unchanged after " + text);
      }
      await page.fill("#f-x2", "9223372036854775807");
      await page.fill("#f-x1", "-9223372036854775808");
      await page.press("#f-x2", "Enter");
      await lib.settle(page);
      assert.deepEqual(await box(1), ["pond", ["-9223372036854775808", "-20", "-300"], ["9223372036854775807", "20", "-200"]]);
      await page.press("#f-x2", "Escape");
    });

    await step("Delete and Ctrl+Z; Escape lets go of the selection", async () => {
      await key("Delete");
      assert.equal((await lib.areasOf(page)).length, 1);
      await key("Control+z");
      assert.deepEqual((await lib.areasOf(page)).map((a) => a.name), ["spawn", "pond"]);
      await key("Escape");
      assert.equal(await page.evaluate(() => window.mapprunePage.selected), -1);
      await key("p");
      assert.equal(await page.evaluate(() => window.mapprunePage.selected), 1);
    });

    await step("+ and - zoom, 0 shows the whole map, arrows pan with nothing selected", async () => {
      const s0 = (await page.evaluate(() => window.mapprunePage.view)).s;
      await key("+");
      await key("+");
      const s1 = (await page.evaluate(() => window.mapprunePage.view)).s;
      assert.ok(Math.abs(s1 / s0 - 1.5625) < 1e-9, "two steps of 1.25: " + s0 + " -> " + s1);
      await key("-");
      assert.ok(Math.abs((await page.evaluate(() => window.mapprunePage.view)).s / s0 - 1.25) < 1e-9);
      await key("Escape");
      const cx = (await page.evaluate(() => window.mapprunePage.view)).cx;
      await key("ArrowLeft");
      assert.ok((await page.evaluate(() => window.mapprunePage.view)).cx < cx, "panned west");
      await key("0");
      assert.equal((await page.evaluate(() => window.mapprunePage.view)).s, s0);
    });

    await step("? shows the keys, Escape closes them", async () => {
      await key("?");
      assert.ok(await page.isVisible("#help"));
      assert.match(await page.textContent("#help"), /Ctrl\+Z/);
      await key("Escape");
      assert.ok(!(await page.isVisible("#help")));
    });

    await step("d and k download the areas file and the command; the dry run agrees", async () => {
      await page.focus("#top");
      const file = await lib.download(page, dir, () => page.keyboard.press("d"));
      assert.match(file.text, /^pond=-9223372036854775808,-20,-300,9223372036854775807,20,-200$/m);
      const fargs = ["-f", file.file, map];
      const text = lib.dryRunText(prog, fargs);
      lib.assertSameAsDryRun(await lib.shown(page), lib.dryRunJson(prog, fargs), text);
      const command = await lib.download(page, dir, () => page.keyboard.press("k"));
      lib.assertSameAsDryRun(await lib.shown(page), lib.commandAsDryRun(prog, command.text), text);
    });
    assert.deepEqual(page.errors, [], "no script error");
  } finally {
    await browser.close();
  }
});
