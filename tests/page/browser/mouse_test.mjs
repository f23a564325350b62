// The page driven by the mouse: draw a box, move and resize it, set its height
// in the side view, rename one area and delete another, cancel a drag, undo;
// then the areas file it exports must give the dry run the very numbers the
// page shows, and so must its command line of the cut.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import * as lib from "./page_lib.mjs";

const prog = lib.programs();

lib.run("mouse", async (step) => {
  const dir = lib.scratch("mouse");
  const map = lib.genmap(prog, path.join(dir, "map.sqlite"), ["--blocks", "20000", "--spread", "40", "--height", "8", "--layout", "split"]);
  const file = path.join(dir, "start.areas");
  fs.writeFileSync(file, "# two places\nfarm=0,0,-400,200,50,-200\n\n100,0,100:50\n");
  const args = ["-f", file, map, "town=-320,-128,-320,-1,127,-1", "-1,0,0,160,16,160"];
  const html = lib.writePage(prog, dir, args);
  const browser = await lib.launch();
  try {
    const page = await lib.openPage(browser, html);
    const bounds = await page.evaluate(() => JSON.parse(document.getElementById("mapprune-data").textContent).bounds);

    await step("the page starts with the dry run's areas and numbers", async () => {
      lib.assertSameAsDryRun(await lib.shown(page), lib.dryRunJson(prog, args), lib.dryRunText(prog, args));
      assert.deepEqual((await lib.areasOf(page)).map((a) => a.name), ["farm", "area 2", "town", "area 4"]);
    });

    await step("wheel zooms about the pointer and a drag on the map pans", async () => {
      const v0 = (await page.evaluate(() => window.mapprunePage.view));
      const at = await lib.middle(page, "top", 30, -30);
      await page.mouse.move(at.x, at.y);
      await page.mouse.wheel(0, -300);
      await lib.settle(page);
      const v1 = await page.evaluate(() => window.mapprunePage.view);
      assert.ok(v1.s > v0.s * 1.2, "zoomed in: " + v0.s + " -> " + v1.s);
      const still = await lib.middle(page, "top", 30, -30);
      assert.ok(Math.abs(still.x - at.x) < 1 && Math.abs(still.y - at.y) < 1, "the block under the pointer stays under it");
      await lib.drag(page, at, { x: at.x - 100, y: at.y + 50 });
      const v2 = await page.evaluate(() => window.mapprunePage.view);
      assert.ok(Math.abs((v2.cx - v1.cx) * v1.s - 100) < 1 && Math.abs((v2.cz - v1.cz) * v1.s - 50) < 1, "panned with the pointer");
      await page.keyboard.press("0");
      await lib.settle(page);
      assert.equal((await page.evaluate(() => window.mapprunePage.view)).s, v0.s, "0 shows the whole map again");
    });

    const y_range = [String(bounds.min[1] * 16), String(bounds.max[1] * 16 + 15)];
    await step("Shift+drag draws a box over whole blocks, the map's height", async () => {
      await lib.drag(page, await lib.middle(page, "top", -30, 20), await lib.middle(page, "top", -20, 30), { shift: true });
      const a = (await lib.areasOf(page))[4];
      assert.equal(a.name, "area 5");
      assert.deepEqual([a.min, a.max], [["-480", y_range[0], "320"], ["-305", y_range[1], "495"]]);
      assert.equal(await page.evaluate(() => window.mapprunePage.selected), 4, "the new box is selected");
    });

    await step("dragging the selected box moves it by whole blocks", async () => {
      await lib.drag(page, await lib.middle(page, "top", -25, 25), await lib.middle(page, "top", -22, 23));
      const a = (await lib.areasOf(page))[4];
      assert.deepEqual([a.min, a.max], [["-432", y_range[0], "288"], ["-257", y_range[1], "463"]]);
    });

    await step("a handle resizes it; the side view sets its height", async () => {
      // The east edge runs along block x = -16; its handle halfway up the box.
      await lib.drag(page, await lib.point(page, "top", -16, 23.5), await lib.middle(page, "top", -11, 23.5));
      let a = (await lib.areasOf(page))[4];
      assert.deepEqual([a.min, a.max], [["-432", y_range[0], "288"], ["-161", y_range[1], "463"]]);
      // In the side view the box spans blocks x -27 .. -11; its top handle.
      await lib.drag(page, await lib.point(page, "side", -18.5, bounds.max[1] + 1), await lib.middle(page, "side", -18.5, 3));
      a = (await lib.areasOf(page))[4];
      assert.deepEqual([a.min, a.max], [["-432", y_range[0], "288"], ["-161", "63", "463"]]);
    });

    await step("Escape during a drag puts the box back", async () => {
      const before = (await lib.areasOf(page))[4];
      const from = await lib.middle(page, "top", -20, 25);
      await page.mouse.move(from.x, from.y);
      await page.mouse.down();
      await page.mouse.move(from.x + 80, from.y + 40, { steps: 5 });
      await lib.settle(page);
      assert.notDeepEqual((await lib.areasOf(page))[4].min, before.min, "the box follows the drag");
      await page.keyboard.press("Escape");
      await page.mouse.up();
      await lib.settle(page);
      assert.deepEqual((await lib.areasOf(page))[4], before);
    });

    await step("renaming refuses what the tool refuses and takes a good name", async () => {
      await page.click("#areas li:nth-child(3)");
      assert.equal(await page.evaluate(() => window.mapprunePage.selected), 2);
      await page.fill("#f-name", "old town");
      await page.press("#f-name", "Enter");
      assert.match(await lib.statusOf(page), /the name "old town" is not 1 to 64 letters, digits, "_", "." or "-"/);
      assert.equal((await lib.areasOf(page))[2].name, "town");
      await page.fill("#f-name", "old.town-1");
      await page.press("#f-name", "Enter");
      await lib.settle(page);
      assert.equal((await lib.areasOf(page))[2].name, "old.town-1");
    });

    await step("Delete removes the selected area, Ctrl+Z brings it back", async () => {
      await lib.click(page, await lib.middle(page, "top", 5, -20));  // farm, inside nothing else
      assert.equal(await page.evaluate(() => window.mapprunePage.selected), 0);
      await page.keyboard.press("Delete");
      await lib.settle(page);
      assert.deepEqual((await lib.areasOf(page)).map((a) => a.name), ["area 1", "old.town-1", "area 3", "area 4"]);
      await page.keyboard.press("Control+z");
      await lib.settle(page);
      assert.deepEqual((await lib.areasOf(page)).map((a) => a.name), ["farm", "area 2", "old.town-1", "area 4", "area 5"]);
      await page.click("#areas li:nth-child(4)");
      await page.keyboard.press("Delete");
      await lib.settle(page);
      assert.deepEqual((await lib.areasOf(page)).map((a) => a.name), ["farm", "area 2", "old.town-1", "area 4"]);
    });

    let exported;
    await step("the exported areas file gives the dry run the page's numbers", async () => {
      const got = await lib.download(page, dir, () => page.click("#export-file"));
      exported = got.file;
      assert.match(got.text, /^farm=0,0,-400,200,50,-200$/m);
      assert.match(got.text, /^50,-50,50,150,50,150$/m, "the cube is written as its box");
      assert.match(got.text, /^-432,-?\d+,288,-161,63,463$/m, "the drawn box, unnamed");
      const fargs = ["-f", exported, map];
      lib.assertSameAsDryRun(await lib.shown(page), lib.dryRunJson(prog, fargs), lib.dryRunText(prog, fargs));
    });

    await step("so does the command line of the cut", async () => {
      const got = await lib.download(page, dir, () => page.click("#export-command"));
      const json = lib.commandAsDryRun(prog, got.text);
      lib.assertSameAsDryRun(await lib.shown(page), json, lib.dryRunText(prog, ["-f", exported, map]));
      assert.equal(await page.inputValue("#command"), got.text.split("\n")[1]);
    });
    assert.deepEqual(page.errors, [], "no script error");
  } finally {
    await browser.close();
  }
});
