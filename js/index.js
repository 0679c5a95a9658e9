// js/index.js: VORL for JavaScript, a peer that keeps its text as UTF-16. String lengths
// and indices here are UTF-16 code units already, so the format's lengths and positions
// are this language's own.

export const HEX = "0123456789abcdef";
export const END_OF_INPUT = "Unexpected end of input";

// Rows (an iterable of iterables of strings) -> one VORL text. Items must be strings:
// String() would write other texts than Python's str() for the same values (null and
// "None", true and "True"), so a table is refused rather than written two ways.
export function stringify(rows) {
  const pieces = [];
  let r = 0;
  for (const row of rows) {
    let i = 0;
    for (const item of row) {
      if (typeof item !== "string") {
        throw new TypeError(`VORL items are strings: row ${r}, item ${i} is ${kind(item)}`);
      }
      const lengthField = String(item.length);
      pieces.push(HEX[lengthField.length - 1], lengthField, item);
      i += 1;
    }
    pieces.push(";");
    r += 1;
  }
  return pieces.join("");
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
// rules; any other text, lone surrogates included, by the narrow rules.
const SURROGATE_PAIR = /[\uD800-\uDBFF][\uDC00-\uDFFF]/;

// One VORL text -> rows (new arrays of strings), or a SyntaxError with the message and the
// UTF-16 position that the Python module gives for the same text.
export function parse(text) {
  if (typeof text !== "string") {
    throw new TypeError(`Argument 'text' has incorrect type (expected string, got ${text === null ? "null" : typeof text})`);
  }
  if (text.length === 0) throw endError();
  return SURROGATE_PAIR.test(text) ? parseWide(text) : parseNarrow(text);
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
    if (count < 0) throw tokenError(text[i], i);
    // The length field and one character after it must fit before any is looked at.
    const start = i + 1 + count;
    if (start >= length) throw endError();
    let n = 0;
    for (let j = i + 1; j < start; j++) {
      const d = digitValue(text.charCodeAt(j));
      if (d < 0) throw tokenError(text[j], j);
      n = n * 10 + d;
    }
    // Beyond 2^53 n is inexact, but then it is far past any string's length anyway.
    const end = start + n;
    if (end >= length) throw endError();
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
