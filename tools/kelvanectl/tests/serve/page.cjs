// kelvanectl serve's own page in Debian's headless chromium: a square
// wave written into a cache must show in the screenshot as line pixels
// at two heights, the lost count next to the plot.
"use strict";
const fs = require("fs");
const { chromium } = require("playwright-core");
const { PNG } = require("pngjs");
const { check, until, harness } = require("./common.cjs");

async function main() {
  const h = harness(process.argv[2]);
  const shot = process.argv[3];
  check((await h.send(["run", "create", "wave", "8", "1024"])) === 0, "create wave");
  h.background(["serve", "--listen", "127.0.0.1:0", "wave:f64 v"]);
  const addr = await h.url();

  const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"];
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args,
    chromiumSandbox: process.getuid() !== 0, // --no-sandbox only as root
  });
  const page = await browser.newPage({ viewport: { width: 900, height: 500 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto("http://" + addr + "/");
  await page.waitForSelector("canvas");
  // The square wave: 0 and 1 in turns of 25 entries, 10 ms apart.
  const buf = Buffer.alloc(8);
  for (let k = 0; k < 200; k++) {
    buf.writeDoubleLE(Math.floor(k / 25) % 2);
    const t = 10 + k * 0.01;
    check((await h.send(["run", "write", "wave", "--hex", buf.toString("hex"), "--at", t.toFixed(6)])) === 0, "write wave");
  }
  await page.waitForFunction(() => Number(document.body.dataset.received) >= 200, null, { timeout: 10000 });
  await page.waitForTimeout(200); // one more frame drawn
  const lost = await page.textContent(".lost");
  check(lost === "lost 0", "the lost count shows '" + lost + "'");
  const png = await page.screenshot({ path: shot });
  await browser.close();
  check(errors.length === 0, "page errors: " + errors.join("; "));

  // The series' stroke is pure red: its pixels must lie at two heights,
  // each a long horizontal run, well apart.
  const img = PNG.sync.read(png);
  const rows = new Map();
  for (let y = 0; y < img.height; y++)
    for (let x = 0; x < img.width; x++) {
      const i = (y * img.width + x) * 4;
      const [r, g, b] = [img.data[i], img.data[i + 1], img.data[i + 2]];
      if (r > 200 && g < 80 && b < 80) rows.set(y, (rows.get(y) || 0) + 1);
    }
  const lines = [...rows.entries()].filter(([, n]) => n > 150).map(([y]) => y).sort((p, q) => p - q);
  check(lines.length >= 2, "no two long red lines in the plot: rows " + JSON.stringify([...rows.entries()].slice(0, 40)));
  const top = lines[0], bottom = lines[lines.length - 1];
  check(bottom - top > 100, `the two levels are ${bottom - top} px apart (${top}, ${bottom})`);
  const between = lines.filter((y) => y > top + 3 && y < bottom - 3);
  check(between.length === 0, "long red lines between the two levels: " + between.join(", "));
  console.log(`serve page: levels at y=${top} and y=${bottom}, screenshot ${shot}`);
  await h.stop();
}

main().catch((e) => { console.error(e && e.stack ? e.stack : e); process.exit(1); });
