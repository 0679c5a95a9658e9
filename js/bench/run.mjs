// js/bench/run.mjs: `npm run bench`. Times vorl.parse against JSON.parse and vorl.stringify
// against JSON.stringify on generated and real tables, in node and then in headless Chromium
// (the same code, served to a page from a loopback server).
//
//   node --expose-gc bench/run.mjs [--only NAME,...] [--repeat N] [--no-node] [--no-browser]
//                                  [--json FILE]
//
// Ratios are vorl's median over JSON's from the same run: parse should stay at or under 1,
// stringify at or under 1.5. CHROMIUM names the browser when it is not on PATH.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { loadavg, tmpdir } from "node:os";
import { delimiter, join } from "node:path";
import { parseArgs } from "node:util";

import * as vorl from "../index.js";
import { measure } from "./measure.mjs";
import { asParsed, REAL, SYNTHETIC } from "./tables.mjs";

const TARGETS = { parse: 1, stringify: 1.5 };
const BROWSER_TIMEOUT_MS = 20 * 60 * 1000;

const { values: options } = parseArgs({
  options: {
    only: { type: "string" },
    repeat: { type: "string", default: "7" },
    "no-node": { type: "boolean", default: false },
    "no-browser": { type: "boolean", default: false },
    json: { type: "string" },
  },
});
const repeat = Number(options.repeat);
const only = options.only ? new Set(options.only.split(",")) : undefined;

const files = {
  read: (path) => (existsSync(path) ? readFileSync(path, "utf8") : undefined),
  list: (dir) => (existsSync(dir) ? readdirSync(dir) : []),
};

function buildTables() {
  const tables = [];
  for (const [name, describe, build] of SYNTHETIC) {
    if (!only || only.has(name)) tables.push({ name, describe, rows: asParsed(build()) });
  }
  for (const [name, describe, build] of REAL) {
    if (only && !only.has(name)) continue;
    const rows = build(files);
    if (rows === undefined) console.log(`skipped ${name}: its files are not installed (${describe})`);
    else tables.push({ name, describe, rows: asParsed(rows) });
  }
  return tables;
}

function fixed(value, digits) {
  return value.toFixed(digits);
}

const COLUMNS = ["table", "cells", "MB", "parse", "JSON.parse", "ratio", "stringify", "JSON.stringify", "ratio"];
const WIDTHS = [18, 9, 6, 8, 11, 6, 10, 15, 6];

function line(cells) {
  return cells.map((cell, k) => (k === 0 ? String(cell).padEnd(WIDTHS[k]) : String(cell).padStart(WIDTHS[k]))).join(" ");
}

function printHeader(engine, collected) {
  const regime = collected ? "a full collection before each timed call" : "no forced collections";
  console.log(`\n== ${engine}: median of ${repeat} calls after 2 warm-up calls, ${regime}; ms`);
  console.log(line(COLUMNS));
}

function verdict(op, ratio) {
  return `${fixed(ratio, 2)}${ratio <= TARGETS[op] ? " " : "!"}`;
}

function printReport(name, report) {
  if (report.error) {
    console.log(line([name, "", "", "", "", "", "", "", ""]) + ` FAILED: ${report.error}`);
    return;
  }
  const { parse, stringify } = report;
  console.log(line([name, report.cells, fixed((report.units * 2) / 1e6, 1),
    fixed(parse.vorl, 1), fixed(parse.json, 1), verdict("parse", parse.ratio),
    fixed(stringify.vorl, 1), fixed(stringify.json, 1), verdict("stringify", stringify.ratio)]));
}

function runInNode(tables, results) {
  const collected = typeof globalThis.gc === "function";
  printHeader(`node ${process.version} (V8 ${process.versions.v8})`, collected);
  for (const table of tables) {
    const report = measure(vorl, table.rows, repeat);
    results.push({ engine: "node", name: table.name, ...report });
    printReport(table.name, report);
  }
}

function findBrowser() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
      if (existsSync(join(dir, name))) return join(dir, name);
    }
  }
  return undefined;
}

const PAGE = `<!doctype html><meta charset="utf-8"><title>vorl bench</title>
<script type="module">
import * as vorl from "/index.js";
import { measure } from "/measure.mjs";
const post = (path, body) => fetch(path, { method: "POST", body: JSON.stringify(body) });
await post("/engine", navigator.userAgent);
for (const name of await (await fetch("/tables")).json()) {
  let report;
  try {
    report = measure(vorl, await (await fetch("/table/" + name)).json(), ${repeat});
  } catch (error) {
    report = { error: String(error) };
  }
  await post("/result/" + name, report);
}
await post("/done", null);
</script>`;

// Serves the package, the measuring code and the tables to one headless Chromium on
// loopback, and prints what its page posts back.
async function runInBrowser(tables, results) {
  const browser = findBrowser();
  if (!browser) {
    console.log("\nskipped Chromium: no chromium on PATH (set CHROMIUM to its path)");
    return;
  }
  const byName = new Map(tables.map((table) => [table.name, table]));
  const sources = {
    "/index.js": new URL("../index.js", import.meta.url),
    "/measure.mjs": new URL("./measure.mjs", import.meta.url),
  };
  let finish;
  const finished = new Promise((resolve) => { finish = resolve; });
  const server = createServer(async (request, response) => {
    const chunks = [];
    for await (const chunk of request) chunks.push(chunk);
    const body = Buffer.concat(chunks).toString("utf8");
    const [, route, name] = request.url.match(/^(\/[^/]*)\/?(.*)$/);
    const send = (type, text) => response.writeHead(200, { "content-type": `${type}; charset=utf-8` }).end(text);
    if (request.method === "GET" && request.url === "/") send("text/html", PAGE);
    else if (request.method === "GET" && sources[request.url]) send("text/javascript", readFileSync(sources[request.url]));
    else if (route === "/tables") send("application/json", JSON.stringify([...byName.keys()]));
    else if (route === "/table" && byName.has(name)) send("application/json", JSON.stringify(byName.get(name).rows));
    else if (route === "/engine") {
      printHeader(`Chromium ${JSON.parse(body).match(/Chrome\/([\d.]+)/)?.[1] ?? "?"}`, true);
      send("text/plain", "");
    } else if (route === "/result") {
      const report = JSON.parse(body);
      results.push({ engine: "chromium", name, ...report });
      printReport(name, report);
      send("text/plain", "");
    } else if (route === "/done") {
      send("text/plain", "");
      finish(true);
    } else response.writeHead(404).end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const profile = mkdtempSync(join(tmpdir(), "vorl-bench-"));
  // Only loopback: no background services, every other host name unresolvable.
  const args = ["--headless", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run", "--disable-extensions",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", `--user-data-dir=${profile}`,
    "--js-flags=--expose-gc", `http://127.0.0.1:${server.address().port}/`];
  if (process.getuid?.() === 0) args.unshift("--no-sandbox");
  const child = spawn(browser, args, { stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk) => { stderr = (stderr + chunk).slice(-4000); });
  const exited = new Promise((resolve) => child.on("exit", () => resolve(false)));
  const timeout = new Promise((resolve) => setTimeout(() => resolve(false), BROWSER_TIMEOUT_MS).unref());
  const done = await Promise.race([finished, exited, timeout]);
  child.kill();
  await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 5000))]);
  server.close();
  server.closeAllConnections();
  rmSync(profile, { recursive: true, force: true });
  if (!done) {
    console.log(`Chromium stopped before the page finished:\n${stderr}`);
    process.exitCode = 1;
  }
}

// The machine's load says how far this run's figures can be trusted.
const load = () => loadavg().map((value) => value.toFixed(2)).join(" ");
const tables = buildTables();
const results = [];
console.log(`load average at the start: ${load()}`);
if (!options["no-node"]) runInNode(tables, results);
if (!options["no-browser"]) await runInBrowser(tables, results);
console.log(`\nload average at the end: ${load()}`);
if (results.some((result) => result.error)) process.exitCode = 1;
if (options.json) writeFileSync(options.json, JSON.stringify(results, null, 1));
