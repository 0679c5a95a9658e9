// js/index.js: VORL for JavaScript, a peer that keeps its text as UTF-16. String lengths
// and indices here are UTF-16 code units already, so the format's lengths and positions
// are this language's own.

export const HEX = "0123456789abcdef";
export const END_OF_INPUT = "Unexpected end of input";

// Rows (an iterable of iterables of strings) -> one VORL text. Items must be strings:
// String() would write other texts than Python's str() for the same values (null and
// "None", true and "True"), so a table is refused rather than written two ways.
//
// The text is built the way engines join fastest: pieces go into a fixed array of CHUNK
// slots, joined into one chunk string whenever it fills, and the chunks are joined at the
// end. One growing array of all pieces, a rope of `+=` or a chunk as large as the table all
// cost more, in V8 and in node alike. A join costs about as much for each piece as for a
// dozen characters, so pieces are few: a row's ';' goes in front of the next head, a
// one-character item is its head's piece alone, a run of empty items and row ends is one
// piece, and every such piece is made once. A long item joins the chunks as it is, so that
// its characters are copied once.
export function stringify(rows) {
  const pieces = spare ?? new Array(CHUNK);
  spare = undefined; // a nested call (from a row's own iterator) takes an array of its own
  const chunks = [];
  let k = 0;
  let run = EMPTY_RUN; // the ';'s and empty items not written yet, as a node of RUNS
  let r = 0;
  for (const row of rows) {
    const items = plainArray(row) ? row : checkedItems(row, r);
    for (let i = 0; i < items.length; i++) {
      const item = items[i];
      if (typeof item !== "string") throw itemError(r, i, item);
      const n = item.length;
      if (n === 0) {
        run = 2 * run + 1;
        if (run >= FULL_RUN) {
          k = pushPiece(pieces, k, chunks, RUNS[run]);
          run = EMPTY_RUN;
        }
        continue;
      }
      if (k > CHUNK - 3) k = joinChunk(pieces, k, chunks);
      const ended = run === ROW_END; // a lone ';' goes in front of the head, in its piece
      if (run > ROW_END) pieces[k++] = RUNS[run];
      run = EMPTY_RUN;
      if (n === 1 && item.charCodeAt(0) < SHORT_ITEMS.length) {
        pieces[k++] = (ended ? ENDED_SHORT_ITEMS : SHORT_ITEMS)[item.charCodeAt(0)];
      } else if (n < HEADS.length) {
        pieces[k++] = (ended ? ENDED_HEADS : HEADS)[n];
        pieces[k++] = item;
      } else {
        pieces[k++] = (ended ? ";" : "") + head(n);
        chunks.push(pieces.slice(0, k).join(""), item);
        k = 0;
      }
    }
    run = 2 * run;
    if (run >= FULL_RUN) {
      k = pushPiece(pieces, k, chunks, RUNS[run]);
      run = EMPTY_RUN;
    }
    r += 1;
  }
  if (run !== EMPTY_RUN) k = pushPiece(pieces, k, chunks, RUNS[run]);
  const used = chunks.length > 0 ? CHUNK : k;
  if (k > 0) chunks.push(pieces.slice(0, k).join(""));
  pieces.fill("", 0, used); // the next call must not keep this table's items alive
  spare = pieces;
  return chunks.length === 1 ? chunks[0] : chunks.join("");
}

// Joins the first k pieces onto the chunks; returns the new count of pieces, 0.
function joinChunk(pieces, k, chunks) {
  pieces.fill("", k);
  chunks.push(pieces.join(""));
  return 0;
}

// Puts one piece after the first k; returns the new count.
function pushPiece(pieces, k, chunks, piece) {
  const at = k === CHUNK ? joinChunk(pieces, k, chunks) : k;
  pieces[at] = piece;
  return at + 1;
}

const CHUNK = 4096;
const LONG_ITEM = 256;
let spare;

function head(n) {
  const lengthField = String(n);
  return HEX[lengthField.length - 1] + lengthField;
}

// Pieces made once: the heads of the lengths below LONG_ITEM, and the whole text of a
// one-character item below U+0100; each also with the ';' of the row before in front.
const HEADS = Array.from({ length: LONG_ITEM }, (_, n) => head(n));
const ENDED_HEADS = HEADS.map((piece) => `;${piece}`);
const SHORT_ITEMS = Array.from({ length: 256 }, (_, unit) => `01${String.fromCharCode(unit)}`);
const ENDED_SHORT_ITEMS = SHORT_ITEMS.map((piece) => `;${piece}`);

// Runs of ';' (a row's end) and "00" (an empty item), up to 8 of them, as a binary tree:
// node 1 is no run, and node s continues with node 2s (a ';') or 2s + 1 (an empty item).
// Each text is made flat once, so that no join has to flatten it.
const EMPTY_RUN = 1;
const ROW_END = 2;
const FULL_RUN = 1 << 8;
const RUNS = [undefined, ""];
for (let s = 2; s < 2 * FULL_RUN; s++) RUNS.push([RUNS[s >> 1], s % 2 ? "00" : ";"].join(""));

const ARRAY_VALUES = Array.prototype[Symbol.iterator];

// An array that for-of would walk index by index: its own iterator is the arrays' one.
function plainArray(row) {
  return Array.isArray(row) && row[Symbol.iterator] === ARRAY_VALUES;
}

// The items of any other iterable, each checked as it is taken, as for-of meets them.
function checkedItems(row, r) {
  const items = [];
  for (const item of row) {
    if (typeof item !== "string") throw itemError(r, items.length, item);
    items.push(item);
  }
  return items;
}

function itemError(r, i, item) {
  return new TypeError(`VORL items are strings: row ${r}, item ${i} is ${kind(item)}`);
}

function kind(value) {
  if (value === null) return "null";
  if (Array.isArray(value)) return "an array";
  const type = typeof value;
  return /^[aeiou]/.test(type) ? `an ${type}` : `a ${type}`;
}

function tokenError(unit, position) {
  return new SyntaxError(`Unexpected token '${unit}' at position ${position}`);
}

function endError() {
  return new SyntaxError(END_OF_INPUT);
}

// Number of length characters announced by an H digit (a code point), or -1.
function hDigits(code) {
  if (code >= 0x30 && code <= 0x39) return code - 0x2f;
  // Clearing bit 0x20 folds 'a'-'f' onto 'A'-'F' and moves no other code point there.
  const upper = code & ~0x20;
  if (upper >= 0x41 && upper <= 0x46) return upper - 0x36;
  return -1;
}

function digitValue(code) {
  return code >= 0x30 && code <= 0x39 ? code - 0x30 : -1;
}

// A text holding a character above U+FFFF, i.e. a surrogate pair, is read by the wide
// rules; any other text, lone surrogates included, by the narrow rules. Where both accept a
// text they read the same rows: only the wide rules know pairs, and a payload that ends
// inside a pair leaves its low half where the narrow rules see no H digit. So every text
// runs through the narrow loop, with no scan for pairs first, and only a text it rejects is
// asked whether the wide rules place the error elsewhere.
const SURROGATE_PAIR = /[\uD800-\uDBFF][\uDC00-\uDFFF]/;

// One VORL text -> rows (new arrays of strings), or a SyntaxError with the message and the
// UTF-16 position that the Python module gives for the same text.
export function parse(text) {
  if (typeof text !== "string") {
    throw new TypeError(`Argument 'text' has incorrect type (expected string, got ${text === null ? "null" : typeof text})`);
  }
  if (text.length === 0) throw endError();
  return parseNarrow(text);
}

// The error of a text the narrow loop rejected with `error`: that one, unless the text holds
// a pair, in which case the wide rules throw their own.
function rejected(text, error) {
  if (SURROGATE_PAIR.test(text)) parseWide(text);
  return error;
}

// Every code unit is a character: positions and lengths are plain indices.
function parseNarrow(text) {
  const length = text.length;
  const rows = [];
  let row = [];
  let i = 0;
  for (;;) {
    const ch = text.charCodeAt(i);
    if (ch === 0x3b) {
      rows.push(row);
      if (i + 1 === length) return rows;
      row = [];
      i += 1;
      continue;
    }
    const count = hDigits(ch);
    if (count < 0) throw rejected(text, tokenError(text[i], i));
    // The length field and one character after it must fit before any is looked at.
    const start = i + 1 + count;
    if (start >= length) throw rejected(text, endError());
    let n = 0;
    for (let j = i + 1; j < start; j++) {
      const d = digitValue(text.charCodeAt(j));
      if (d < 0) throw rejected(text, tokenError(text[j], j));
      n = n * 10 + d;
    }
    // Beyond 2^53 n is inexact, but then it is far past any string's length anyway.
    const end = start + n;
    if (end >= length) throw rejected(text, endError());
    row.push(text.slice(start, end));
    i = end;
  }
}

// Characters above U+FFFF are two code units. Positions are code-unit indices; the bound
// before a length field counts characters, and a payload end that splits a character is
// reported at its low surrogate.
function parseWide(text) {
  const length = text.length;
  const rows = [];
  let row = [];
  let pos = 0;
  for (;;) {
    const ch = text.codePointAt(pos);
    if (ch === 0x3b) {
      rows.push(row);
      pos += 1;
      if (pos === length) return rows;
      row = [];
      continue;
    }
    const count = hDigits(ch);
    if (count < 0) throw tokenError(String.fromCodePoint(ch), pos);
    pos += 1;
    if (charactersFrom(text, pos, count) < count) throw endError();
    let target = 0;
    for (let k = 0; k < count; k++) {
      const c = text.codePointAt(pos);
      const d = digitValue(c);
      if (d < 0) throw tokenError(String.fromCodePoint(c), pos);
      target = target * 10 + d;
      pos += 1;
    }
    const start = pos;
    let taken = 0;
    while (taken < target) {
      if (pos >= length) throw endError();
      const units = text.codePointAt(pos) > 0xffff ? 2 : 1;
      pos += units;
      taken += units;
    }
    if (taken > target) throw tokenError(text[pos - 1], start + target);
    if (pos >= length) throw endError();
    row.push(text.slice(start, pos));
  }
}

// How many characters (a surrogate pair is one) follow `pos`, counting at most `limit`.
function charactersFrom(text, pos, limit) {
  let count = 0;
  while (count < limit && pos < text.length) {
    pos += text.codePointAt(pos) > 0xffff ? 2 : 1;
    count += 1;
  }
  return count;
}

// Text <-> UTF-16LE bytes, code unit by code unit. Unlike TextEncoder (UTF-8 only) and
// TextDecoder("utf-16le"), which turn a lone surrogate into U+FFFD, these keep every text.
export function encodeUTF16LE(text) {
  const bytes = new Uint8Array(text.length * 2);
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    bytes[2 * i] = unit & 0xff;
    bytes[2 * i + 1] = unit >> 8;
  }
  return bytes;
}

export function decodeUTF16LE(bytes) {
  const view = bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : bytes;
  if (view.length % 2 !== 0) throw new RangeError("UTF-16 bytes come in pairs: the length is odd");
  const chunks = [];
  // Code units a call: String.fromCharCode takes its arguments on the stack.
  const step = 8192;
  for (let start = 0; start < view.length; start += 2 * step) {
    const end = Math.min(view.length, start + 2 * step);
    const units = new Array((end - start) / 2);
    for (let k = 0; k < units.length; k++) units[k] = view[start + 2 * k] | (view[start + 2 * k + 1] << 8);
    chunks.push(String.fromCharCode(...units));
  }
  return chunks.join("");
}

// UTF-8 bytes -> text, strictly: bytes that are not UTF-8 throw a TypeError (as Python's
// strict decoding raises), and a byte order mark stays the text's first character, which
// parse rejects as the Python side does. VORL bytes carry no mark; TextDecoder's default
// would drop one silently and make the two peers disagree.
export function decodeUTF8(bytes) {
  return new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(bytes);
}
