// What the serve checks share: the harness (a user-space store with
// kelvanectl serve following it, driven line by line) and small waits.
"use strict";
const { spawn } = require("child_process");
const readline = require("readline");

function fail(msg) {
  console.error("FAIL: " + msg);
  process.exitCode = 1;
  throw new Error(msg);
}
function check(cond, msg) {
  if (!cond) fail(msg);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, cond, ms = 10000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) fail("timed out waiting for " + what);
    await sleep(5);
  }
}

// The harness: send(words) runs a command and resolves with its status.
function harness(path) {
  const child = spawn(path, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = [];
  const waiting = [];
  const rl = readline.createInterface({ input: child.stdout });
  rl.on("line", (line) => {
    lines.push(line);
    const m = /^(ok|stopped) (\d+)$/.exec(line);
    if (m && waiting.length) waiting.shift()(Number(m[2]));
  });
  const exited = new Promise((r) => child.on("exit", (code, sig) => r({ code, sig })));
  return {
    child,
    lines,
    exited,
    send(words) {
      return new Promise((resolve) => {
        waiting.push(resolve);
        child.stdin.write(words.join("\t") + "\n");
      });
    },
    background(words) {
      child.stdin.write(["bg"].concat(words).join("\t") + "\n");
    },
    async url() {
      let m = null;
      await until("serve's address line", () => lines.some((l) => (m = /on http:\/\/([^/]+)\//.exec(l))));
      return m[1];
    },
    async stop() {
      const st = new Promise((resolve) => waiting.push(resolve));
      child.stdin.write("stop\n");
      child.stdin.end();
      const status = await st;
      const ex = await exited;
      check(status === 0, "serve ended with status " + status);
      check(ex.code === 0, "the harness exited with " + JSON.stringify(ex));
    },
  };
}

module.exports = { fail, check, sleep, until, harness };
