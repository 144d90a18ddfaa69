// Helper of bench_mjpeg_latency: shows "/stream.mjpg" of the given UI in
// headless Chromium, draws the image to a canvas on every animation frame and
// prints "seen R G B <ms since epoch>" whenever the sampled colour changes.
// Usage: node mjpeg_latency.js http://127.0.0.1:PORT
"use strict";

const { launchBrowser } = require("./browser");

(async () => {
  const browser = await launchBrowser();
  const page = await browser.context.newPage();
  page.on("console", (m) => console.log(m.text()));
  // The remote page holds the stream image; same origin, so the canvas stays readable.
  await page.goto(`${process.argv[2]}/remote`, { waitUntil: "domcontentloaded" });
  await page.evaluate(() => {
    const img = document.getElementById("stream");
    const c = document.createElement("canvas");
    c.width = 8;
    c.height = 8;
    const g = c.getContext("2d", { willReadFrequently: true });
    let last = "";
    const tick = () => {
      if (img.naturalWidth) {
        g.drawImage(img, 0, 0, 8, 8);
        const d = g.getImageData(4, 4, 1, 1).data;
        const key = `${d[0]} ${d[1]} ${d[2]}`;
        if (key !== last) {
          last = key;
          console.log(`seen ${key} ${Date.now()}`);
        }
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  console.log("ready");
  process.stdin.resume();
  process.stdin.on("end", async () => {
    await browser.close();
    process.exit(0);
  });
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
