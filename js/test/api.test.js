// js/test/api.test.js: what stringify accepts and refuses, what parse returns, round trips
// of generated tables, and the lossless UTF-16 bytes helpers.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import * as vorl from "../index.js";
import { decodeUTF16LE, encodeUTF16LE, END_OF_INPUT, HEX, parse, stringify } from "../index.js";

test("constants", () => {
  assert.equal(HEX, "0123456789abcdef");
  assert.equal(END_OF_INPUT, "Unexpected end of input");
});

test("index.d.ts declares every export", () => {
  const declared = [...readFileSync(new URL("../index.d.ts", import.meta.url), "utf8")
    .matchAll(/^export (?:const|function) (\w+)/gm)].map((m) => m[1]);
  assert.deepEqual(declared.sort(), Object.keys(vorl).sort());
});

test("any iterable of iterables", () => {
  function* rows() {
    yield new Set(["a", "b"]);
    yield [];
    yield "xy"; // a string is an iterable of its characters
  }
  assert.equal(stringify(rows()), "01a01b;;01x01y;");
});

for (const [item, kind] of [[1, "a number"], [null, "null"], [undefined, "an undefined"],
  [true, "a boolean"], [["a"], "an array"], [{}, "an object"], [1n, "a bigint"]]) {
  test(`an item that is ${kind} is refused with its row and item`, () => {
    assert.throws(() => stringify([["ok"], ["ok", item]]),
      { name: "TypeError", message: `VORL items are strings: row 1, item 1 is ${kind}` });
  });
}

test("parse takes only strings", () => {
  for (const [value, type] of [[new Uint8Array([0x3b]), "object"], [null, "null"], [5, "number"]]) {
    assert.throws(() => parse(value),
      { name: "TypeError", message: `Argument 'text' has incorrect type (expected string, got ${type})` });
  }
});

test("no rows is the empty text, which is not a document", () => {
  assert.equal(stringify([]), "");
  assert.throws(() => parse(""), { name: "SyntaxError", message: END_OF_INPUT });
  assert.deepEqual(parse(stringify([[]])), [[]]);
});

test("lengths are UTF-16 code units; lone surrogates are one", () => {
  assert.equal(stringify([["🦊 fox", "\ud800", "é"]]), "06🦊 fox01\ud80001é;");
  assert.deepEqual(parse("06🦊 fox01\ud80001é;"), [["🦊 fox", "\ud800", "é"]]);
});

// A small seeded generator, so that a failure repeats.
function random(seed) {
  let state = seed >>> 0;
  return (n) => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state % n;
  };
}

const ALPHABET = ["a", "Z", " ", ";", "0", "9", "f", "\n", "\u0000", "é", "李", "\uffff",
  "\ud800", "\udfff", "😀", "🦊", "\u{10ffff}"];

function randomTable(pick) {
  const rows = [];
  for (let r = pick(5) + 1; r > 0; r--) {
    const row = [];
    for (let i = pick(5); i > 0; i--) {
      let item = "";
      for (let n = [0, 1, 3, 9, 12, 101][pick(6)]; n > 0; n--) item += ALPHABET[pick(ALPHABET.length)];
      row.push(item);
    }
    rows.push(row);
  }
  return rows;
}

test("generated tables read back", () => {
  const pick = random(7);
  for (let k = 0; k < 500; k++) {
    const rows = randomTable(pick);
    const text = stringify(rows);
    // Lone halves may meet and pair up; the units, and so the lengths, stay the same.
    assert.deepEqual(parse(text), rows);
  }
});

test("UTF-16LE bytes keep every text, lone surrogates included", () => {
  const text = stringify([["\ud800", "🦊", "a;b"], ["\udfff".repeat(20000)]]);
  const bytes = encodeUTF16LE(text);
  assert.equal(bytes.length, 2 * text.length);
  assert.deepEqual([...bytes.slice(0, 6)], [0x30, 0x00, 0x31, 0x00, 0x00, 0xd8]);
  assert.equal(decodeUTF16LE(bytes), text);
  assert.equal(decodeUTF16LE(bytes.buffer), text);
  assert.throws(() => decodeUTF16LE(new Uint8Array(3)), RangeError);
});

test("TextEncoder loses lone surrogates; UTF-8 of well-formed texts is exact", () => {
  const lone = stringify([["\ud800"]]);
  assert.equal(lone.isWellFormed(), false);
  assert.equal(new TextDecoder().decode(new TextEncoder().encode(lone)), "01\ufffd;");
  const fine = stringify([["🦊 fox"]]);
  assert.equal(new TextDecoder().decode(new TextEncoder().encode(fine)), fine);
});
