// Drives the system Firefox ESR over WebDriver BiDi (puppeteer-core) for a Python test.
//
//   node bridge.mjs NODE_MODULES_DIR PROFILE_DIR < commands > answers
//
// One JSON command a line on stdin, one JSON answer a line on stdout:
//   {"prefs": {...}}        launch Firefox with these preferences (first command)
//   {"open": URL}           a new tab at URL, once it has loaded
//   {"eval": EXPRESSION}    the JSON value of a page expression (a promise is awaited)
//   {"close": true}         close Firefox and end
// Answers are {"value": ...} or {"error": "..."}.
import { createRequire } from "node:module";
import { join } from "node:path";
import { createInterface } from "node:readline";

const [modules, profile] = process.argv.slice(2);
const puppeteer = createRequire(join(modules, "bridge.cjs"))("puppeteer-core");

let browser = null;
let page = null;

async function handle(command) {
  if ("prefs" in command) {
    browser = await puppeteer.launch({
      browser: "firefox",
      executablePath: "/usr/bin/firefox-esr",
      headless: true,
      userDataDir: profile,
      extraPrefsFirefox: command.prefs,
      env: { HOME: profile, PATH: "/usr/bin:/bin" },
      protocolTimeout: 120000,
    });
    return (await browser.version());
  }
  if ("open" in command) {
    page = await browser.newPage();
    await page.goto(command.open, { waitUntil: "load", timeout: 60000 });
    return page.url();
  }
  if ("eval" in command) {
    return JSON.parse(await page.evaluate(`Promise.resolve(${command.eval}).then((v) => JSON.stringify(v))`));
  }
  if ("close" in command) {
    await browser.close();
    browser = null;
    return true;
  }
  throw new Error("unknown command " + JSON.stringify(command));
}

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  let answer;
  try {
    answer = { value: await handle(JSON.parse(line)) };
  } catch (e) {
    answer = { error: String(e && e.stack || e) };
  }
  process.stdout.write(JSON.stringify(answer) + "\n");
  if (browser === null && line.includes('"close"')) break;
}
if (browser) await browser.close();
// Standard input would keep Node running after a close command.
lines.close();
process.stdin.destroy();
