"""vorl_cli/convert.py: VORL to and from JSON (an array of arrays of strings) and CSV.

Rows are written in batches: VORL text is the concatenation of its rows' texts, so
stringify over each batch writes the same text as one call over all rows, without holding
the whole output in memory.
"""
import csv
import itertools
import json
import re
import sys

import vorl

from vorl_cli import marks
from vorl_cli.diagnose import read_document
from vorl_cli.display import printable
from vorl_cli.files import Codec, Failure, Output, Progress, input_size, label, large, read_pieces

BATCH = 4096
# JSON strings may hold any code point as a \u escape; lone surrogates go that way, so that
# the JSON stays lossless in every encoding that holds its other characters.
_LONE_SURROGATE = re.compile("[\ud800-\udfff]")
_encode_row = json.JSONEncoder(ensure_ascii=False).encode
_LINE = re.compile(r"[^\r\n]*(?:\r\n?|\n)|[^\r\n]+")


def _escape_surrogates(text):
    return _LONE_SURROGATE.sub(lambda found: f"\\u{ord(found[0]):04x}", text)


def _codecs(args):
    codec = Codec(args.encoding)
    return codec, Codec(args.output_encoding) if args.output_encoding else codec


def _vorl_codecs(args):
    """_codecs() for a VORL output, which is written without a byte order mark."""
    codec, out_codec = _codecs(args)
    if problem := marks.refusal(out_codec):
        raise Failure(problem)
    return codec, out_codec


def describe(ch):
    if "\ud800" <= ch <= "\udfff":
        return f"a lone surrogate (U+{ord(ch):04X})"
    return f"'{printable(ch)}' (U+{ord(ch):04X})"


def unencodable(batch, first_row, codec):
    """The message for the first item in `batch` that `codec` cannot write."""
    for r, row in enumerate(batch, first_row):
        for i, item in enumerate(row):
            try:
                item.encode(codec.name, codec.errors)
            except UnicodeEncodeError as error:
                ch = item[error.start]
                advice = ("UTF-16 carries every character, lone surrogates too: --output-encoding utf-16-le"
                          if "\ud800" <= ch <= "\udfff" else "UTF-8 and UTF-16 carry every character")
                return f"row {r}, item {i} holds {describe(ch)}, which {codec.label} cannot carry; {advice}"
    return f"the output cannot be written in {codec.label}"


def write_rows(output, rows, render, progress=None):
    """Writes render(batch, first) for batches of `rows` (any iterable of rows), counting the
    rows on `progress`; returns how many rows there were."""
    count = 0
    for batch in itertools.batched(rows, BATCH, strict=False):
        try:
            output.write(render(batch, count == 0))
        except UnicodeEncodeError:
            raise Failure(f"cannot write {label(output.name)}: "
                          + unencodable(batch, count, output.codec)) from None
        count += len(batch)
        if progress is not None:
            progress.update(count)
    if progress is not None:
        progress.clear()
    return count


def _vorl_rows(output, rows, progress, source):
    """Writes `rows` as VORL; zero rows have no document to write."""
    count = write_rows(output, rows, lambda batch, first: vorl.stringify(batch), progress)
    if count == 0:
        raise Failure(f"{source}: no rows, and a VORL document holds at least one "
                      "(the empty text that stringify([]) gives is not a document)")


def _writing(args, rows_total):
    return Progress(f"writing {label(args.output)}", rows_total, large(input_size(args.input)))


# ---- JSON -----------------------------------------------------------------------------------

def _json_rows(batch, first):
    text = _escape_surrogates(",\n ".join(map(_encode_row, batch)))
    return text if first else ",\n " + text


def to_json(args):
    codec, out_codec = _codecs(args)
    rows = itertools.chain.from_iterable(read_document(args.input, codec))
    with Output(args.output, out_codec) as output:
        output.write("[")
        write_rows(output, rows, _json_rows)
        output.write("]\n")


def _kind(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    return {dict: "an object", list: "an array", str: "a string"}.get(type(value), "a number")


def _check_row(row, r, source):
    """A Failure unless `row` (row `r`) is a list of str."""
    if type(row) is not list:
        raise Failure(f"{source}: row {r} is {_kind(row)}, not an array of strings")
    if not {str}.issuperset(map(type, row)):
        i = next(i for i, item in enumerate(row) if type(item) is not str)
        raise Failure(f"{source}: row {r}, item {i} is {_kind(row[i])}, not a string")


def rows_from_json(value, source):
    """`value` if it is a list of lists of str, else a Failure saying where it is not."""
    if type(value) is not list:
        raise Failure(f"{source}: the JSON is {_kind(value)}, not an array of arrays of strings")
    for r, row in enumerate(value):
        _check_row(row, r, source)
    return value


# The characters of a surrogate pair's two escapes.
_ESCAPES = 12


class _JsonError(ValueError):
    """JSON that does not read, with json's own message and place."""


class _JsonText:
    """A JSON text in pieces, read a value at a time from the front: the text before `at`
    is dropped when a piece is added, and a value that a piece's end cuts is read again
    with the next piece."""

    _SPACE = re.compile(r"[ \t\n\r]*")
    _decoder = json.JSONDecoder()

    def __init__(self, pieces):
        self.pieces, self.text, self.at = iter(pieces), "", 0
        self.dropped = self.lines = self.line_start = 0  # characters and line breaks dropped

    def more(self):
        """Adds the next piece to the text: False at the end of the input."""
        piece = next(self.pieces, None)
        if piece is None:
            return False
        gone = self.text[:self.at]
        self.lines += gone.count("\n")
        if (brk := gone.rfind("\n")) >= 0:
            self.line_start = self.dropped + brk + 1
        self.dropped += self.at
        self.text, self.at = self.text[self.at:] + piece, 0
        return True

    def skip(self, at):
        """The index of the first character from `at` on that is no white space (the text's
        length at the end of the input); the text before self.at may be dropped meanwhile."""
        while (end := self._SPACE.match(self.text, at).end()) == len(self.text):
            shift = self.at
            if not self.more():
                break
            at = end - shift
        return end

    def char(self, at):
        return self.text[at:at + 1]

    def value(self):
        """The value at self.at; self.at goes past it."""
        while True:
            try:
                value, self.at = self._decoder.raw_decode(self.text, self.at)
                return value
            except json.JSONDecodeError as error:
                # json names a place at most a \uXXXX\uXXXX escape before where it stopped,
                # except for a string that runs on: further from the text's end, no cut.
                cut = error.msg == "Unterminated string starting at" or len(self.text) - error.pos <= _ESCAPES
                if not cut or not self.more():
                    raise self.error(error.msg, error.pos) from None

    def error(self, message, at):
        """json's message for index `at` of the text, placed in the whole input."""
        brk = self.text.rfind("\n", 0, at)
        line = self.lines + self.text.count("\n", 0, at) + 1
        column = at - brk if brk >= 0 else self.dropped + at - self.line_start + 1
        return _JsonError(f"{message}: line {line} column {column} (char {self.dropped + at})")


def _rows_of_json(pieces, source):
    """The rows of a JSON array of arrays of strings in text `pieces`, a row at a time."""
    text = _JsonText(pieces)
    at = text.skip(0)
    if text.char(at) != "[":
        # Not an array: what it is comes from reading it whole.
        rows_from_json(json.loads(text.text + "".join(text.pieces)), source)
    at = text.skip(at + 1)
    for r in itertools.count():
        if r == 0 and text.char(at) == "]":
            break
        text.at = at
        row = text.value()
        _check_row(row, r, source)
        yield row
        at = text.skip(text.at)
        if text.char(at) == "]":
            break
        if text.char(at) != ",":
            raise text.error("Expecting ',' delimiter", at)
        text.at = at  # the comma stays in the text for the message below
        at = text.skip(at + 1)
        if text.char(at) == "]":
            raise text.error("Illegal trailing comma before end of array", text.at)
    text.at = at + 1
    if (at := text.skip(text.at)) < len(text.text):
        raise text.error("Extra data", at)


def from_json(args):
    codec, out_codec = _vorl_codecs(args)
    source = label(args.input)
    rows = _rows_of_json(read_pieces(args.input, codec), source)
    try:
        with Output(args.output, out_codec) as output:
            _vorl_rows(output, rows, None, source)
    except (json.JSONDecodeError, _JsonError) as error:
        raise Failure(f"{source}: not JSON: {error}") from None
    except RecursionError:
        raise Failure(f"{source}: nested too deeply to be an array of arrays of strings") from None


# ---- CSV ------------------------------------------------------------------------------------

class _Pieces(list):
    """What a csv.writer writes, kept to be joined."""
    write = list.append


def to_csv(args):
    codec, out_codec = _codecs(args)
    rows = itertools.chain.from_iterable(read_document(args.input, codec))
    pieces = _Pieces()
    writer = csv.writer(pieces, delimiter=args.delimiter, lineterminator=args.line_terminator)

    def render(batch, first):
        writer.writerows(batch)
        text = "".join(pieces)
        pieces.clear()
        return text

    with Output(args.output, out_codec) as output:
        write_rows(output, rows, render)


def _lines(pieces):
    """The lines of the text in `pieces`, line breaks kept, as csv.reader wants them (a file
    opened with newline=''): only CR, LF and CR LF end lines. A piece's last line is held
    back until the next piece, which may go on with it (or with the LF of its CR LF)."""
    rest = ""
    for piece in pieces:
        text = rest + piece
        lines = _LINE.findall(text)
        rest = lines.pop() if lines else ""
        yield from lines
    if rest:
        yield rest


def from_csv(args):
    codec, out_codec = _vorl_codecs(args)
    source = label(args.input)
    csv.field_size_limit(sys.maxsize)
    reader = csv.reader(_lines(read_pieces(args.input, codec)), delimiter=args.delimiter, strict=True)
    try:
        with Output(args.output, out_codec) as output:
            _vorl_rows(output, reader, None, source)
    except csv.Error as error:
        raise Failure(f"{source}: not CSV: line {reader.line_num}: {error}") from None
