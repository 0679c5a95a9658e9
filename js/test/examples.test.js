// js/test/examples.test.js: every ```js block of this README and docs/bytes.md runs, as a module
// importing "vorl" would (the package refers to itself by its name).
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { test } from "node:test";

const PACKAGE = fileURLToPath(new URL("..", import.meta.url));
const PAGES = ["README.md", "../docs/bytes.md"];

for (const page of PAGES) {
  const text = readFileSync(new URL(`../${page}`, import.meta.url), "utf8");
  const blocks = [...text.matchAll(/^```js\n([\s\S]*?)^```$/gm)].map((m) => m[1]);
  test(`${page} has examples`, () => {
    if (blocks.length === 0) throw new Error(`no js blocks in ${page}`);
  });
  blocks.forEach((code, k) => {
    test(`${page} example ${k + 1} runs`, () => {
      execFileSync(process.execPath, ["--input-type=module", "-e", code], { cwd: PACKAGE, stdio: "pipe" });
    });
  });
}
