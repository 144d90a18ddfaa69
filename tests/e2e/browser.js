// Shared by the page tests and the MJPEG latency benchmark: Debian's
// chromium, headless, with a fresh profile, and the UI test server.
"use strict";

const { chromium } = require("playwright-core");
const { spawn } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");
const readline = require("readline");

const CHROMIUM_FLAGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

async function launchBrowser(extraArgs = []) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "korvel-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [...CHROMIUM_FLAGS, ...extraArgs],
  });
  const close = async () => {
    await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

// Starts the UI test server; resolves once it listens. `lines` collects
// everything it prints; `waitLine(re)` resolves with the first match.
function startServer(binary) {
  return new Promise((resolve, reject) => {
    const proc = spawn(binary, [], { stdio: ["pipe", "pipe", "inherit"] });
    const lines = [];
    const waiters = [];
    const rl = readline.createInterface({ input: proc.stdout });
    rl.on("line", (line) => {
      lines.push(line);
      for (const w of waiters.slice()) {
        if (w.re.test(line)) {
          waiters.splice(waiters.indexOf(w), 1);
          w.resolve(line);
        }
      }
      const m = /^listening (.*)$/.exec(line);
      if (m) {
        resolve({
          proc, lines, addr: m[1], url: `http://${m[1]}`,
          send: (cmd) => proc.stdin.write(cmd + "\n"),
          waitLine: (re) => new Promise((res) => {
            const hit = lines.find((l) => re.test(l));
            if (hit) res(hit); else waiters.push({ re, resolve: res });
          }),
          stop: () => { proc.stdin.end(); proc.kill(); },
        });
      }
    });
    proc.on("error", reject);
    proc.on("exit", (code) => reject(new Error(`server exited with ${code}`)));
  });
}

module.exports = { launchBrowser, startServer };
