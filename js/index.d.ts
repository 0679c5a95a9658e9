// js/index.d.ts: the types of the VORL package for JavaScript.

/** The digit characters of the H digit written before each length field. */
export const HEX: "0123456789abcdef";

/** The message of the SyntaxError for a text that ends too early. */
export const END_OF_INPUT: "Unexpected end of input";

/**
 * Writes rows as one VORL text: each item as an H digit, its length in UTF-16 code units
 * (its `length`) and its characters; each row ended by `;`. No rows give the empty text,
 * which is not a document (`parse("")` throws).
 *
 * @param rows Any iterable of iterables of strings (arrays, Sets, generators).
 * @throws TypeError When an item is not a string, naming its row and item. (The Python
 *   module writes such an item as `str(item)`; this package refuses it.)
 */
export function stringify(rows: Iterable<Iterable<string>>): string;

/**
 * Reads one VORL text into new arrays of strings.
 *
 * @throws SyntaxError `Unexpected token 'C' at position P` (P in UTF-16 code units) or
 *   `Unexpected end of input`: the same messages as the Python module for the same text.
 * @throws TypeError When `text` is not a string.
 */
export function parse(text: string): string[][];

/**
 * The UTF-16LE bytes of a text, every code unit kept: lone surrogates too, which
 * `TextEncoder` would turn into U+FFFD.
 */
export function encodeUTF16LE(text: string): Uint8Array;

/**
 * The text of UTF-16LE bytes, every code unit kept (`TextDecoder("utf-16le")` turns a lone
 * surrogate into U+FFFD). A byte order mark stays the text's first character, which `parse`
 * rejects: VORL bytes carry none.
 *
 * @throws RangeError When the number of bytes is odd.
 */
export function decodeUTF16LE(bytes: Uint8Array | ArrayBuffer): string;

/**
 * The text of UTF-8 bytes, strictly: a byte order mark stays the text's first character,
 * which `parse` rejects (VORL bytes carry none; `TextDecoder` would drop it silently).
 *
 * @throws TypeError When the bytes are not UTF-8.
 */
export function decodeUTF8(bytes: Uint8Array | ArrayBuffer): string;
