"""vorl_cli/summary.py: `vorl show` (rows as an aligned table) and `vorl stats` (counts)."""
import hashlib
import itertools

import vorl_io

from vorl_cli.diagnose import read_document
from vorl_cli.display import columns, cut, printable
from vorl_cli.files import Codec


def table(rows, limit, width):
    """Lines of a table of the first `limit` of `rows` (the rows read so far: more than
    `limit` say that the file goes on): the row index, its item count, then the items,
    each printable and cut to `width` columns."""
    shown = rows[:limit]
    wide = max(map(len, shown), default=0)
    lines = [["row", "items", *map(str, range(wide))]]
    lines += [[str(r), str(len(row)), *(cut(printable(item), width) for item in row)]
              for r, row in enumerate(shown)]
    sizes = [max(columns(line[k]) for line in lines if k < len(line)) for k in range(2 + wide)]
    out = []
    for line in lines:
        cells = [line[0].rjust(sizes[0]), line[1].rjust(sizes[1])]
        cells += [cell + " " * (sizes[k] - columns(cell)) for k, cell in enumerate(line[2:], 2)]
        out.append("  ".join(cells).rstrip())
    if len(rows) > len(shown):
        out.append("... more rows follow (--rows N shows more)")
    return out


def show(args):
    # Only the rows shown, and one more to tell whether the file goes on, are read.
    batches = read_document(args.input, Codec(args.encoding), args.rows + 1)
    rows = list(itertools.islice(itertools.chain.from_iterable(batches), args.rows + 1))
    print("\n".join(table(rows, args.rows, args.width)))


class _Tally:
    """The figures of `vorl stats`, gathered a batch of rows at a time (vorl_io._tally counts
    a batch in one pass over its items)."""

    def __init__(self):
        self.rows = self.items = self.chars = self.units = self.text_units = 0
        self.empty_items = self.empty_rows = 0
        self.widths = {1: 0, 2: 0, 4: 0}
        self.fewest = self.most = None
        self.longest, self.longest_at = -1, None

    def add(self, batch, text):
        """Tally `batch`, whose text in UTF-16LE is `text`."""
        (rows, items, empty_rows, empty_items, fewest, most, chars, units,
         narrow, two, four, longest, row, item) = vorl_io._tally(batch)
        if longest > self.longest:
            self.longest, self.longest_at = longest, (self.rows + row, item)
        self.rows += rows
        self.items += items
        self.empty_rows += empty_rows
        self.empty_items += empty_items
        if rows:
            self.fewest = fewest if self.fewest is None else min(self.fewest, fewest)
            self.most = most if self.most is None else max(self.most, most)
        self.chars += chars
        self.units += units
        self.text_units += len(text) // 2
        self.widths[1] += narrow
        self.widths[2] += two
        self.widths[4] += four

    def facts(self):
        # Besides the payloads, the text holds each item's H digit and length field (ASCII)
        # and one ';' a row: the same count of units and of characters.
        overhead = self.text_units - self.units
        return [
            ("rows", f"{self.rows}"),
            ("items", f"{self.items}"),
            ("items per row", f"{self.fewest} to {self.most}" if self.rows else "0"),
            ("empty rows", f"{self.empty_rows}"),
            ("empty items", f"{self.empty_items}"),
            ("longest item", "none" if self.longest_at is None
             else f"{self.longest} UTF-16 units (row {self.longest_at[0]}, item {self.longest_at[1]})"),
            ("storage widths", ", ".join(f"{n} with {w} byte{'s' * (w > 1)} a character"
                                         for w, n in self.widths.items())),
            ("UTF-16 units", f"{self.units} in items, {self.text_units} in the text"),
            ("characters", f"{self.chars} in items, {self.chars + overhead} in the text"),
        ]


def statistics(batches):
    """The figures `vorl stats` prints for the rows in `batches` (lists of rows), as
    (label, value) pairs, the last the SHA-256 of the rows' text as vorl.stringify writes it,
    in UTF-16LE: one value for a table whatever its file's encoding, and whatever H digits
    and leading zeros its lengths had. Hashed a batch at a time (the text is the
    concatenation of its rows' texts), and its size gives the text's units."""
    tally, hashed = _Tally(), hashlib.sha256()
    for batch in batches:
        text = vorl_io.dumps(batch, encoding="utf-16-le")
        tally.add(batch, text)
        hashed.update(text)
    return [*tally.facts(), ("SHA-256", f"{hashed.hexdigest()} (of vorl.stringify(rows) in UTF-16LE)")]


# Rows tallied at a time: a batch whose items stay in the processor's cache (8% less time
# than 4096 rows on the CLDR annotations table).
_STATS_BATCH = 1024


def stats(args):
    facts = statistics(read_document(args.input, Codec(args.encoding), _STATS_BATCH))
    size = max(len(name) for name, _ in facts)
    print("\n".join(f"{name.ljust(size)}  {value}" for name, value in facts))
