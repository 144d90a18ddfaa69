// Page tests against the real UI server: the local API refuses other
// origins and foreign Host names but serves its own pages, and an MJPEG
// frame reaches the screen without waiting for the next one.
// Usage: node ui_pages.test.js <ui_test_server binary>
"use strict";

const assert = require("assert/strict");
const http = require("http");
const { launchBrowser, startServer } = require("./browser");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function within(ms, what, fn) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// A page on another loopback port that tries every way a site can reach the API.
function startAttacker(uiUrl) {
  const page = `<!doctype html><html><body>
<iframe name="sink"></iframe>
<form id="f" method="POST" action="${uiUrl}/api/stop" enctype="text/plain" target="sink">
  <input name='{"a":"' value='"}'>
</form>
<script>
(async () => {
  const opts = (body) => ({ method: "POST", mode: "no-cors", body, headers: { "Content-Type": "text/plain" } });
  await fetch("${uiUrl}/api/host/access/allow", opts("x")).catch(() => {});
  await fetch("${uiUrl}/api/viewer/connect", opts('{"session_id":"111","session_password":"222"}')).catch(() => {});
  await fetch("${uiUrl}/api/host/start", { method: "POST", mode: "no-cors", credentials: "include" }).catch(() => {});
  navigator.sendBeacon("${uiUrl}/api/viewer/disconnect", "x");
  document.getElementById("f").submit();
  setTimeout(() => { document.title = "done"; }, 500);
})();
</script></body></html>`;
  return new Promise((resolve) => {
    const srv = http.createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end(page);
    });
    srv.listen(0, "127.0.0.1", () => resolve({ srv, url: `http://127.0.0.1:${srv.address().port}/` }));
  });
}

async function pixel(page) {
  return page.evaluate(() => {
    const img = document.getElementById("stream");
    if (!img || !img.complete || !img.naturalWidth) return null;
    const c = document.createElement("canvas");
    c.width = 8;
    c.height = 8;
    const g = c.getContext("2d");
    g.drawImage(img, 0, 0, 8, 8);
    return Array.from(g.getImageData(4, 4, 1, 1).data.slice(0, 3));
  });
}
const near = (p, rgb) => p && p.every((v, i) => Math.abs(v - rgb[i]) < 24);

const tests = {
  async crossOriginRequestsAreRefused(ui, browser) {
    const attacker = await startAttacker(ui.url);
    const page = await browser.context.newPage();
    const statuses = [];
    page.on("response", (r) => { if (r.url().startsWith(ui.url)) statuses.push(r.status()); });
    await page.goto(attacker.url);
    await within(10000, "attacker page to finish", async () => (await page.title()) === "done");
    await sleep(300);
    attacker.srv.close();
    await page.close();
    assert.deepEqual(ui.lines.filter((l) => l.startsWith("call")), [], "a cross-origin request reached a callback");
    assert.ok(statuses.length >= 3, `saw ${statuses.length} answers`);
    for (const s of statuses) assert.equal(s, 403);
  },

  async foreignHostIsRefused(ui, browser) {
    const page = await browser.context.newPage();
    const port = ui.addr.split(":").pop();
    for (const path of ["/api/state", "/", "/stream.mjpg"]) {
      const res = await page.goto(`http://rebind.test:${port}${path}`);
      assert.equal(res.status(), 421, path);
      assert.ok(!(await res.text()).includes("session_id"));
    }
    await page.close();
  },

  async ownPagesStillWork(ui, browser) {
    const page = await browser.context.newPage();
    await page.goto(`${ui.url}/remote?code=123456789&pass=654321`, { waitUntil: "domcontentloaded" });
    await ui.waitLine(/^call viewer_connect 123456789$/);
    const status = await page.evaluate(async () => (await fetch("/api/host/access/allow", { method: "POST" })).status);
    assert.equal(status, 202);
    await ui.waitLine(/^call access_allow$/);
    // Leaving the remote page sends the disconnect beacon.
    await page.goto(`${ui.url}/`, { waitUntil: "domcontentloaded" });
    await ui.waitLine(/^call viewer_disconnect$/);
    const state = await page.evaluate(async () => (await fetch("/api/state")).json());
    assert.equal(state.host.running, false);
    await page.close();
  },

  async mjpegFrameShowsBeforeTheNextIsStored(ui, browser) {
    const page = await browser.context.newPage();
    await page.goto(`${ui.url}/remote`, { waitUntil: "domcontentloaded" });
    for (const rgb of [[230, 20, 20], [20, 220, 40], [30, 40, 230]]) {
      ui.send(`frame ${rgb.join(" ")}`);
      // No further frame is stored until this one is on screen.
      await within(5000, `frame ${rgb}`, async () => near(await pixel(page), rgb));
    }
    await page.close();
  },
};

(async () => {
  const binary = process.argv[2];
  const ui = await startServer(binary);
  const browser = await launchBrowser(["--host-resolver-rules=MAP rebind.test 127.0.0.1"]);
  let failed = 0;
  try {
    for (const [name, fn] of Object.entries(tests)) {
      ui.lines.length = 0;
      try {
        await fn(ui, browser);
        console.log(`ok ${name}`);
      } catch (e) {
        failed++;
        console.log(`FAILED ${name}: ${e.stack || e}`);
      }
    }
  } finally {
    await browser.close();
    ui.stop();
  }
  process.exit(failed ? 1 : 0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
