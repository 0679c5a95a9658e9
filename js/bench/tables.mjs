// js/bench/tables.mjs: the benchmark's tables. Generated ones from a fixed seed, in the
// shapes the Python benchmark uses; real ones built from data files Debian installs under
// /usr/share, read through a callback so that this module runs anywhere.

const ASCII_LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

function random(seed) {
  let state = seed >>> 0;
  return (n) => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return Math.floor((state / 2 ** 32) * n);
  };
}

// Code points: ASCII letters, with `share` of them drawn from [low, high] instead.
function pool(share, low, high) {
  return (pick) => (share > 0 && pick(1000) < share * 1000
    ? low + pick(high - low + 1)
    : ASCII_LETTERS.charCodeAt(pick(ASCII_LETTERS.length)));
}

function cell(pick, length, draw) {
  const points = new Array(length);
  for (let k = 0; k < length; k++) points[k] = draw(pick);
  return String.fromCodePoint(...points);
}

function grid(rows, width, minLength, maxLength, draw, seed) {
  const pick = random(seed);
  const table = new Array(rows);
  for (let r = 0; r < rows; r++) {
    const row = new Array(width);
    for (let i = 0; i < width; i++) row[i] = cell(pick, minLength + pick(maxLength - minLength + 1), draw);
    table[r] = row;
  }
  return table;
}

function sparse(rows, seed) {
  const pick = random(seed);
  const draw = pool(0);
  const table = [];
  for (let r = 0; r < rows; r++) {
    if (pick(10) < 3) {
      table.push([]);
      continue;
    }
    const row = [];
    for (let i = 1 + pick(10); i > 0; i--) row.push(pick(10) < 6 ? "" : cell(pick, 1 + pick(8), draw));
    table.push(row);
  }
  return table;
}

export const SYNTHETIC = [
  ["ascii-short", "100,000 rows x 10 cells, 1-12 ASCII letters", () => grid(100_000, 10, 1, 12, pool(0), 1)],
  ["ascii-long", "2,000 rows x 5 cells, 1-4 KiB ASCII", () => grid(2_000, 5, 1024, 4096, pool(0), 2)],
  ["latin1", "50,000 x 10 cells, 1-16 chars, 1 in 4 from U+00C0-U+00FF",
    () => grid(50_000, 10, 1, 16, pool(0.25, 0xc0, 0xff), 3)],
  ["cjk", "50,000 x 10 cells, 1-16 CJK ideographs", () => grid(50_000, 10, 1, 16, pool(1, 0x4e00, 0x9f9f), 4)],
  ["emoji-mixed", "50,000 x 10 cells, 1-16 chars, 1 in 4 above U+FFFF",
    () => grid(50_000, 10, 1, 16, pool(0.25, 0x1f300, 0x1f64f), 5)],
  ["sparse", "100,000 rows, 30% empty, 1-10 cells, 60% empty", () => sparse(100_000, 6)],
];

// ---- real tables ---------------------------------------------------------------------------
// Each builder takes `files`: { read(path) -> text or undefined, list(dir) -> names or [] }.

const XML_ENTITIES = { amp: "&", lt: "<", gt: ">", quot: "\"", apos: "'" };

function unescapeXML(text) {
  return text.replace(/&(amp|lt|gt|quot|apos|#x[0-9a-fA-F]+|#[0-9]+);/g, (_, name) => {
    if (name[0] !== "#") return XML_ENTITIES[name];
    return String.fromCodePoint(name[1] === "x" ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10));
  });
}

// UnicodeData.txt with the character itself in front: astral characters, and the lone
// surrogates at the ends of the surrogate ranges.
function unicodeData(files) {
  const text = files.read("/usr/share/unicode/UnicodeData.txt");
  if (text === undefined) return undefined;
  return text.split("\n").filter((line) => line).map((line) => {
    const fields = line.split(";");
    return [String.fromCodePoint(parseInt(fields[0], 16)), ...fields];
  });
}

// CLDR annotations of every locale: locale, character(s), spoken name, then the keywords.
function cldrAnnotations(files) {
  const dir = "/usr/share/unicode/cldr/common/annotations";
  const names = files.list(dir).filter((name) => name.endsWith(".xml")).sort();
  if (names.length === 0) return undefined;
  const rows = [];
  const pattern = /<annotation cp="([^"]*)"( type="tts")?>([^<]*)<\/annotation>/g;
  for (const name of names) {
    const locale = name.slice(0, -4);
    const keywords = new Map();
    const spoken = new Map();
    for (const [, cp, tts, body] of files.read(`${dir}/${name}`).matchAll(pattern)) {
      (tts ? spoken : keywords).set(unescapeXML(cp), unescapeXML(body));
    }
    for (const [cp, words] of keywords) rows.push([locale, cp, spoken.get(cp) ?? "", ...words.split(" | ")]);
  }
  return rows;
}

// Every ISO table: the standard, then each entry's fields in order.
function isoCodes(files) {
  const dir = "/usr/share/iso-codes/json";
  const names = files.list(dir).filter((name) => /^iso_.*\.json$/.test(name)).sort();
  if (names.length === 0) return undefined;
  const rows = [];
  for (const name of names) {
    for (const [standard, entries] of Object.entries(JSON.parse(files.read(`${dir}/${name}`)))) {
      for (const entry of entries) rows.push([standard, ...Object.values(entry).map(String)]);
    }
  }
  return rows;
}

// The English, French and German word lists, eight words a row.
function wordLists(files) {
  const rows = [];
  for (const name of ["american-english", "french", "ngerman"]) {
    const text = files.read(`/usr/share/dict/${name}`);
    if (text === undefined) continue;
    const words = text.split("\n").filter((word) => word);
    for (let k = 0; k < words.length; k += 8) rows.push(words.slice(k, k + 8));
  }
  return rows.length ? rows : undefined;
}

export const REAL = [
  ["unicode-data", "UnicodeData.txt, the character in front (package unicode-data)", unicodeData],
  ["cldr-annotations", "CLDR emoji annotations, all locales (package unicode-cldr-core)", cldrAnnotations],
  ["iso-codes", "every ISO table of iso-codes, one entry a row (package iso-codes)", isoCodes],
  ["word-lists", "English, French, German word lists, 8 a row (wamerican, wfrench, wngerman)", wordLists],
];

// The table as an application would hold it: flat strings of their own, not slices of the
// text they were cut from.
export function asParsed(rows) {
  return JSON.parse(JSON.stringify(rows));
}
