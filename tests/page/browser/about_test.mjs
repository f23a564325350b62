// A map beyond the page's exact limit (lowered for the test): the page counts
// from per-column figures and marks every number it derives "about". An area
// over whole columns still counts what the dry run counts; one over part of
// their heights comes near it. The same map under the limit marks nothing.
import assert from "node:assert/strict";
import path from "node:path";
import * as lib from "./page_lib.mjs";

const prog = lib.programs();

const derived = (lines) => lines.filter((l) => /would remove|^blocks kept|^block data|^area /.test(l));

lib.run("about", async (step) => {
  const dir = lib.scratch("about");
  const map = lib.genmap(prog, path.join(dir, "map.sqlite"), ["--blocks", "20000", "--spread", "40", "--height", "8", "--layout", "split"]);
  const args = [map, "tall=-320,-2000,-320,319,2000,319", "low=320,-128,0,639,-1,319"];
  const truth = lib.dryRunJson(prog, args);
  const browser = await lib.launch();
  try {
    await step("under the limit nothing is about", async () => {
      const page = await lib.openPage(browser, lib.writePage(prog, lib.scratch("exact"), args));
      const s = await lib.shown(page);
      assert.ok(!(await page.isVisible("#about-note")));
      for (const l of [...s.lines, ...s.areaLines]) assert.ok(!/\babout \d/.test(l), l);
      lib.assertSameAsDryRun(s, truth, lib.dryRunText(prog, args));
      await page.close();
    });

    const page = await lib.openPage(browser, lib.writePage(prog, dir, args, { MAPPRUNE_PAGE_EXACT_LIMIT: "1000" }));
    await step("beyond it every derived number is about, and says why", async () => {
      assert.match(await page.textContent("#about-note"), /20000 blocks, more than the page carries one by one \(1000\)/);
      const s = await lib.shown(page);
      assert.equal(derived([...s.lines, ...s.areaLines]).length, 6);
      for (const l of derived([...s.lines, ...s.areaLines])) assert.match(l, /about \d+/, l);
      assert.match(s.lines[0], / of 20000 blocks/, "the total is no estimate");
    });

    await step("whole columns count as the dry run does, part of them comes near", async () => {
      const p = lib.parseShown(await lib.shown(page));
      assert.equal(p.areas[0].blocks, truth.areas[0].blocks, "tall");
      assert.equal(p.areas[0].data_bytes, truth.areas[0].data_bytes, "tall's bytes");
      const near = (got, want, what) => assert.ok(Math.abs(got - want) <= 0.15 * want, what + ": " + got + " against " + want);
      near(p.areas[1].blocks, truth.areas[1].blocks, "low");
      near(p.kept, truth.kept, "kept");
      near(p.data_bytes_kept, truth.data_bytes_kept, "bytes kept");
      assert.equal(p.kept + p.removed, truth.total);
    });

    await step("after a move by keys the whole columns still agree with the dry run", async () => {
      await page.focus("#top");
      await page.keyboard.press("n");
      await page.keyboard.press("Shift+ArrowRight");
      await lib.settle(page);
      const file = await lib.download(page, dir, () => page.keyboard.press("d"));
      const moved = lib.dryRunJson(prog, ["-f", file.file, map]);
      const p = lib.parseShown(await lib.shown(page));
      assert.deepEqual(p.areas[0].min, [-160, -2000, -320]);
      assert.equal(p.areas[0].blocks, moved.areas[0].blocks);
      assert.equal(p.areas[0].data_bytes, moved.areas[0].data_bytes);
      for (const l of derived((await lib.shown(page)).lines)) assert.match(l, /about \d+/, l);
    });
    assert.deepEqual(page.errors, [], "no script error");

    await step("with natural lists and no area, built and unreadable blocks count apart", async () => {
      const cdir = lib.scratch("about-content");
      const nat = path.join(cdir, "natural.txt");
      const cmap = lib.genmap(prog, path.join(cdir, "map.sqlite"), ["--blocks", "3000", "--seed", "2", "--content", "--natural-list", nat]);
      const cargs = ["--natural", nat, cmap];
      const ctruth = lib.dryRunJson(prog, cargs);
      assert.ok(ctruth.built > 0 && ctruth.unreadable > 0, "the map holds both kinds");
      const cpage = await lib.openPage(browser, lib.writePage(prog, cdir, cargs, { MAPPRUNE_PAGE_EXACT_LIMIT: "1000" }));
      const p = lib.parseShown(await lib.shown(cpage));
      // No area cuts a column: every figure is the columns' sum, the dry run's own.
      assert.equal(p.built, ctruth.built, "built");
      assert.equal(p.unreadable, ctruth.unreadable, "unreadable");
      assert.equal(p.kept, ctruth.kept, "kept");
      assert.deepEqual(cpage.errors, [], "no script error");
      await cpage.close();
    });
  } finally {
    await browser.close();
  }
});
