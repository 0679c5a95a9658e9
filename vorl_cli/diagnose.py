"""vorl_cli/diagnose.py: where in a text vorl.parse rejected the reading stopped: the row, the
item, the character, and an excerpt with a caret under it.

vorl.parse names only the UTF-16 position of an unexpected token (and no position at all for
the end of the input); the row and item are found here by reading the text again up to that
place. Only the rows before the error's row are counted by vorl.parse itself (a prefix that
ends with ';' and parses is a row boundary of the whole text: reading it takes the same
steps); the rest is read here, item by item.
"""
import re

import vorl

from vorl_cli import marks
from vorl_cli.display import excerpt, printable
from vorl_cli.files import BATCH, Failure, Malformed, label, read_rows

_TOKEN = re.compile(r"Unexpected token '(.+)' at position (\d+)", re.DOTALL)
_ASTRAL = re.compile("[\U00010000-\U0010ffff]")
_H_DIGITS = {c: i + 1 for i, c in enumerate("0123456789abcdef")}
_H_DIGITS.update({c.upper(): n for c, n in _H_DIGITS.items()})
# Prefixes tried as row boundaries before reading the whole text from its start instead.
_BOUNDARY_TRIES = 8


class Problem:
    """A rejected text's first error: row and item indices (0-based), the code-point index
    `index` of the offending character in `text` (len(text) for the end of the text) and
    `character` in the whole text, the UTF-16 `position`, the offending `token` (None for
    the end of the input) and, for the end of the input, whether the text ends inside an
    item. `text` may be a piece of the whole text (see Malformed)."""

    def __init__(self, text, error, row_start=None, rows=0, position=0, characters=0):
        self.text = text
        self.message = error.args[0] if error.args else str(error)
        found = _TOKEN.fullmatch(self.message) if isinstance(self.message, str) else None
        if found:
            self.token, self.position = found[1], int(found[2])
            self.index = char_index(text, self.position - position)
        else:
            self.token, self.index = None, len(text)
            self.position = position + u16_length(text)
        self.character = characters + self.index
        start = None if row_start is None else (row_start, rows)
        self.row, self.item, self.inside = locate(text, self.index, start)

    @classmethod
    def of(cls, malformed):
        m = malformed
        return cls(m.text, m.error, m.row_start, m.rows, m.position, m.characters)

    def summary(self):
        """One line: row, item, what went wrong and its UTF-16 position."""
        where = f"row {self.row}, item {self.item}"
        if self.token is not None:
            at = f"UTF-16 position {self.position}"
            if self.character != self.position:
                at += f" (character {self.character})"
            return f"{where}: unexpected token '{printable(self.token)}' at {at}"
        if not self.text and self.position == 0:
            return f"{where}: unexpected end of input: the text is empty (a document has at least one row)"
        if self.inside:
            return f"{where}: unexpected end of input: the text ends inside the item"
        return f"{where}: unexpected end of input: the text ends before the row's ';'"

    def excerpt_lines(self, indent="    "):
        line, column = excerpt(self.text, self.index)
        return [indent + line, indent + " " * column + "^"]

    def hints(self):
        text, index, token = self.text, self.index, self.token
        if token in ("\n", "\r") and not text[index:].strip("\r\n"):
            return ["a document ends with its last row's ';': the text has a line break after it "
                    "(write VORL files with newline=\"\" and no final newline)"]
        if token is not None and "\udc00" <= token <= "\udfff" and text[index:index + 1] > "\uffff":
            ch = text[index]
            return [f"the item's declared length ends between the two UTF-16 units of "
                    f"'{printable(ch)}' (U+{ord(ch):04X})"]
        return []


# Texts are measured a slice at a time: encoding a slice counts its UTF-16 units at C speed
# without a copy of the whole text.
_SLICE = 1 << 16


def _units(text):
    return len(text.encode("utf-16-le", "surrogatepass")) // 2


def u16_length(text):
    if text.isascii():
        return len(text)
    return sum(_units(text[k:k + _SLICE]) for k in range(0, len(text), _SLICE))


def char_index(text, position):
    """The code-point index of UTF-16 position `position`; the low half of a character above
    U+FFFF maps to that character."""
    if text.isascii():
        return position
    index = units = 0
    while index < len(text):
        size = _units(text[index:index + _SLICE])
        if units + size > position:
            break
        index, units = index + _SLICE, units + size
    for ch in text[index:index + _SLICE]:
        width = 2 if ch > "\uffff" else 1
        if units + width > position:
            break
        index, units = index + 1, units + width
    return min(index, len(text))


def locate(text, index, start=None):
    """(row, item, inside) of the place text[index] belongs to, reading from the start, or
    from `start`: (index where a row starts, that row's number); index = len(text) asks
    where the text ends. `inside`: the place lies within an item (not where an item or a
    ';' starts)."""
    start, row = start or _last_row_end(text, index)
    wide = _ASTRAL.search(text, start) is not None
    i, item = start, 0
    while i < index:
        ch = text[i]
        if ch == ";":
            row, item, i = row + 1, 0, i + 1
            continue
        digits = _H_DIGITS.get(ch)
        field = text[i + 1:i + 1 + digits] if digits else ""
        if not digits or len(field) < digits or not (field.isascii() and field.isdigit()):
            return row, item, True
        end = _payload_end(text, i + 1 + digits, int(field), wide)
        if end > index:
            return row, item, True
        i, item = end, item + 1
    return row, item, False


def _last_row_end(text, index):
    """The index after the last row that ends before text[index], and the rows up to there."""
    end = text.rfind(";", 0, index)
    for _ in range(_BOUNDARY_TRIES):
        if end < 0:
            break
        try:
            return end + 1, len(vorl.parse(text[:end + 1]))
        except SyntaxError:
            end = text.rfind(";", 0, end)
    return 0, 0


def _payload_end(text, start, units, wide):
    """The code-point index after a payload of `units` UTF-16 units; past len(text) when the
    text is too short for it."""
    end = start + units
    if not wide or _ASTRAL.search(text, start, end) is None:
        return end
    i, taken = start, 0
    while taken < units and i < len(text):
        taken += 2 if text[i] > "\uffff" else 1
        i += 1
    return i if taken >= units else len(text) + units - taken


def read_document(name, codec, batch=BATCH):
    """The rows of file `name` in lists of `batch` rows, or a Failure naming the file, the
    row, the item and the position."""
    try:
        yield from read_rows(name, codec, batch)
        return
    except Malformed as malformed:
        problem = Problem.of(malformed)
        mark = marks.text_hint(problem.text, codec, malformed.head) if problem.character == 0 else None
    raise Failure(f"{label(name)}: {problem.summary()}" + (f"; {mark}" if mark else ""))
