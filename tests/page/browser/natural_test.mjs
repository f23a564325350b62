// With --natural the page keeps what is built: its counts of built, natural
// and unreadable blocks are the dry run's, in both modes and after a change,
// built blocks show in their own colour, and the census is listed beside the map.
import assert from "node:assert/strict";
import path from "node:path";
import * as lib from "./page_lib.mjs";

const prog = lib.programs();

// Whether the top view shows a pixel of the built colour (green, where the kept
// blue has more blue than green and the removed orange more red).
async function showsBuilt(page) {
  return page.evaluate(() => {
    const c = document.getElementById("top");
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    for (let i = 0; i < d.length; i += 4) if (d[i + 1] > d[i] + 30 && d[i + 1] > d[i + 2] + 10) return true;
    return false;
  });
}

lib.run("natural", async (step) => {
  const dir = lib.scratch("natural");
  const nat = path.join(dir, "natural.txt");
  const map = lib.genmap(prog, path.join(dir, "map.sqlite"), ["--blocks", "3000", "--seed", "1", "--content", "--natural-list", nat]);
  const browser = await lib.launch();
  try {
    for (const mode of [[], ["--remove"]]) {
      const name = mode.length ? "remove" : "keep";
      const args = [...mode, "--natural", nat, map, "town=-1600,-512,-1600,1600,512,1600"];
      const page = await lib.openPage(browser, lib.writePage(prog, lib.scratch("natural-" + name), args));

      await step(name + ": built, natural and unreadable as the dry run counts them", async () => {
        const json = lib.dryRunJson(prog, args);
        assert.ok(json.built > 0 && json.natural_only > 0, "the map holds built and natural blocks");
        lib.assertSameAsDryRun(await lib.shown(page), json, lib.dryRunText(prog, args));
        assert.match(await page.textContent("#legend"), /kept as built/);
        assert.ok(await showsBuilt(page), "built blocks in their colour");
      });

      await step(name + ": the census beside the map is the dry run's", async () => {
        const text = lib.dryRunText(prog, ["--census", ...args]);
        const census = text.split("\n").filter((l) => / \d+ (natural|built)$/.test(l));
        assert.ok(census.length > 3, "a census: " + text);
        assert.deepEqual(await page.$$eval("#census li", (l) => l.map((x) => x.textContent)), census);
        assert.match(await page.textContent("#census-box"), new RegExp("\\(" + census.length + " node names, most used first\\)"));
      });

      await step(name + ": after a move the numbers are still the dry run's", async () => {
        await page.focus("#top");
        await page.keyboard.press("n");
        await page.keyboard.press("Shift+ArrowLeft");
        await page.keyboard.press("Control+Shift+ArrowUp");
        await lib.settle(page);
        const command = await lib.download(page, dir, () => page.keyboard.press("k"));
        assert.match(command.text, /--natural /);
        assert.equal(command.text.includes("--remove"), mode.length > 0);
        const json = lib.commandAsDryRun(prog, command.text);
        const file = await lib.download(page, dir, () => page.keyboard.press("d"));
        lib.assertSameAsDryRun(await lib.shown(page), json, lib.dryRunText(prog, [...mode, "--natural", nat, "-f", file.file, map]));
        assert.deepEqual(json.areas[0].min, [-1760, -512, -1600]);
      });
      assert.deepEqual(page.errors, [], "no script error");
      await page.close();
    }
  } finally {
    await browser.close();
  }
});
