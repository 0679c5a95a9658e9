// js/test/vectors.test.js: the shared cases in tests/vectors, written and read.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { describe, test } from "node:test";

import { parse, stringify } from "../index.js";

const VECTORS = JSON.parse(readFileSync(new URL("../../tests/vectors/vorl_vectors.json", import.meta.url), "utf8"));

function readOutcome(text) {
  try {
    return { rows: parse(text) };
  } catch (error) {
    assert.ok(error instanceof SyntaxError, `${error}`);
    return { error: error.message };
  }
}

describe("documents", () => {
  for (const c of VECTORS.documents) {
    test(`writes ${c.name}`, () => assert.equal(stringify(c.rows), c.vorl));
    test(`reads ${c.name}`, () => {
      const expected = "read_error" in c ? { error: c.read_error } : { rows: c.rows };
      assert.deepEqual(readOutcome(c.vorl), expected);
    });
  }
});

describe("readable texts a writer never produces", () => {
  for (const c of VECTORS.readable) {
    test(c.name, () => assert.deepEqual(parse(c.vorl), c.rows));
  }
});

describe("malformed texts", () => {
  for (const c of VECTORS.malformed) {
    test(c.name, () => assert.deepEqual(readOutcome(c.vorl), { error: c.error }));
  }
});

test("the vectors are all here", () => {
  assert.ok(VECTORS.documents.length > 20 && VECTORS.readable.length > 5 && VECTORS.malformed.length > 40);
});
