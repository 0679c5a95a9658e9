// tests/interop/run.mjs: the JavaScript package (js/) over stdin/stdout, for the Python tests.
// Reads one JSON request {"stringify": [rows, ...], "parse": [text, ...], "read": [[encoding,
// hex bytes], ...]} and writes {"stringify": [text, ...], "parse": [outcome, ...], "read":
// [outcome, ...]}, an outcome being {"rows": rows}, {"error": message} or, for bytes the
// encoding ("utf-8" or "utf-16le") does not decode, {"undecodable": true}.
// Lone surrogates travel as \uXXXX escapes, which JSON.stringify writes for them.
import { decodeUTF16LE, decodeUTF8, parse, stringify } from "../../js/index.js";

const DECODERS = { "utf-8": decodeUTF8, "utf-16le": decodeUTF16LE };

function readOutcome([encoding, hex]) {
  let text;
  try {
    text = DECODERS[encoding](Buffer.from(hex, "hex"));
  } catch {
    return { undecodable: true }; // TypeError or RangeError: not bytes of that encoding
  }
  return parseOutcome(text);
}

function parseOutcome(text) {
  try {
    return { rows: parse(text) };
  } catch (error) {
    if (!(error instanceof SyntaxError)) throw error;
    return { error: error.message };
  }
}

const chunks = [];
for await (const chunk of process.stdin) chunks.push(chunk);
const request = JSON.parse(Buffer.concat(chunks).toString("utf8"));
const reply = {
  stringify: (request.stringify ?? []).map(stringify),
  parse: (request.parse ?? []).map(parseOutcome),
  read: (request.read ?? []).map(readOutcome),
};
process.stdout.write(JSON.stringify(reply));
