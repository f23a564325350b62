// Reading an areas file into the page, by the file picker and by dropping it:
// the page reads what the tool reads (comments, blank lines, CRLF, cubes,
// names) to the same numbers, and refuses what the tool refuses with the
// tool's own words, leaving its areas as they were.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import * as lib from "./page_lib.mjs";

const prog = lib.programs();

// Drops the file on the page as a browser does: a drop event carrying it.
async function drop(page, name, text) {
  const dt = await page.evaluateHandle(([name, text]) => {
    const dt = new DataTransfer();
    dt.items.add(new File([text], name, { type: "text/plain" }));
    return dt;
  }, [name, text]);
  await page.dispatchEvent("#top", "dragenter", { dataTransfer: dt });
  await page.dispatchEvent("#top", "drop", { dataTransfer: dt });
  await page.waitForFunction(() => document.getElementById("status").textContent !== "");
  await lib.settle(page);
}

const refused = [
  "bad name=1,2,3,4,5,6",
  "=1,2,3,4,5,6",
  "1,2,3,4,5",
  "1,2,x,4,5,6",
  "1,,3,4,5,6",
  "1,2,3,4,5,9223372036854775808",
  "1,2,3,4,5,-9223372036854775809",
  "0x10,2,3,4,5,6",
  "1,2,3:",
  "1,2:5",
  "1,2,3:-4",
  "1,2,3:4,5",
  "# fine\n\nok=1,2,3,4,5,6\n1,2,3 4,5,6\n",
];

lib.run("import", async (step) => {
  const dir = lib.scratch("import");
  const map = lib.genmap(prog, path.join(dir, "map.sqlite"), ["--blocks", "20000", "--spread", "40", "--height", "8", "--layout", "split"]);
  const html = lib.writePage(prog, dir, [map, "start=0,0,0,15,15,15"]);
  const browser = await lib.launch();
  try {
    const page = await lib.openPage(browser, html);
    const shownAreas = async () => (await lib.areasOf(page)).map((a) => [a.name, a.min, a.max]);

    await step("the picker reads a file as -f does, in place of the areas", async () => {
      const file = path.join(dir, "picked.areas");
      fs.writeFileSync(file, "# areas\r\n\r\n  north=-200,-64,100,300,64,400  \r\nfarm=10,0,-10:100\r\n-600,-100,-600,-400,100,-300\r\n");
      const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#import")]);
      await chooser.setFiles(file);
      await page.waitForFunction(() => window.mapprunePage.areas.length === 3);
      await lib.settle(page);
      assert.deepEqual((await lib.areasOf(page)).map((a) => a.name), ["north", "farm", "area 3"]);
      assert.match(await lib.statusOf(page), /read 3 areas from "picked.areas"/);
      const fargs = ["-f", file, map];
      lib.assertSameAsDryRun(await lib.shown(page), lib.dryRunJson(prog, fargs), lib.dryRunText(prog, fargs));
    });

    await step("a dropped file is read the same way, and one Ctrl+Z goes back", async () => {
      const text = "west=-640,-128,-640,-1,127,639\n";
      const before = await shownAreas();
      await drop(page, "dropped.areas", text);
      assert.deepEqual(await shownAreas(), [["west", ["-640", "-128", "-640"], ["-1", "127", "639"]]]);
      const file = path.join(dir, "dropped.areas");
      fs.writeFileSync(file, text);
      const fargs = ["-f", file, map];
      lib.assertSameAsDryRun(await lib.shown(page), lib.dryRunJson(prog, fargs), lib.dryRunText(prog, fargs));
      await page.focus("#top");
      await page.keyboard.press("Control+z");
      await lib.settle(page);
      assert.deepEqual(await shownAreas(), before);
    });

    await step("what the tool refuses the page refuses in the same words", async () => {
      const before = await shownAreas();
      for (const [i, text] of refused.entries()) {
        const file = path.join(dir, "bad" + i + ".areas");
        fs.writeFileSync(file, text);
        const r = lib.areas(prog, ["--dry-run", "-f", file, map]);
        assert.notEqual(r.status, 0, "the tool takes " + JSON.stringify(text));
        const tool = r.stderr.match(/":(\d+: .*)$/m);
        assert.ok(tool, "the tool's message: " + r.stderr);
        await page.evaluate(() => { document.getElementById("status").textContent = ""; });
        await drop(page, "bad" + i + ".areas", text);
        const said = (await lib.statusOf(page)).match(/^"bad\d+\.areas":(\d+: .*)$/);
        assert.ok(said, "the page's message for " + JSON.stringify(text) + ": " + (await lib.statusOf(page)));
        assert.equal(said[1], tool[1], "for " + JSON.stringify(text));
        assert.deepEqual(await shownAreas(), before, "the areas stay after " + JSON.stringify(text));
      }
    });
    assert.deepEqual(page.errors, [], "no script error");
  } finally {
    await browser.close();
  }
});
