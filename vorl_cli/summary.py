"""vorl_cli/summary.py: `vorl show` (rows as an aligned table) and `vorl stats` (counts)."""
import bisect
import itertools
from collections import Counter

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
    rows = list(itertools.islice(read_document(args.input, Codec(args.encoding)), args.rows + 1))
    print("\n".join(table(rows, args.rows, args.width)))


def _u16_lengths(items):
    return [len(item.encode("utf-16-le", "surrogatepass")) // 2 for item in items]


class _Tally:
    """The figures of `vorl stats`, gathered a batch of rows at a time with operations that
    run over whole lists (a loop over every item in Python would take longer than reading)."""

    def __init__(self):
        self.rows = self.items = self.chars = self.units = self.empty_items = self.empty_rows = 0
        self.widths = {1: 0, 2: 0, 4: 0}
        self.fewest = self.most = None
        self.longest, self.longest_at = -1, None
        self.digit_counts = Counter()  # UTF-16 length of items -> how many

    def add(self, batch):
        sizes = list(map(len, batch))
        items = list(itertools.chain.from_iterable(batch))
        first_row = self.rows
        self.rows += len(batch)
        self.empty_rows += sizes.count(0)
        self.fewest = min(sizes) if self.fewest is None else min(self.fewest, min(sizes))
        self.most = max(sizes) if self.most is None else max(self.most, max(sizes))
        if not items:
            return
        self.items += len(items)
        self.empty_items += items.count("")
        joined = "".join(items)
        self.chars += len(joined)
        # The storage width of each item follows from its largest character.
        tops = sorted(map(max, filter(None, items)))
        narrow = bisect.bisect_left(tops, "\u0100") + items.count("")
        astral = len(tops) - bisect.bisect_left(tops, "\U00010000")
        self.widths[1] += narrow
        self.widths[2] += len(items) - narrow - astral
        self.widths[4] += astral
        lengths = _u16_lengths(items) if astral else list(map(len, items))
        self.units += sum(lengths)
        self.digit_counts.update(lengths)
        top = max(lengths)
        if top > self.longest:
            at = lengths.index(top)
            ends = list(itertools.accumulate(sizes))
            r = bisect.bisect_right(ends, at)
            self.longest, self.longest_at = top, (first_row + r, at - (ends[r - 1] if r else 0))

    def facts(self):
        # Besides the payloads, the text holds each item's H digit and length field (ASCII)
        # and one ';' a row.
        overhead = self.rows + sum((len(str(length)) + 1) * n for length, n in self.digit_counts.items())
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
            ("UTF-16 units", f"{self.units} in items, {self.units + overhead} in the text"),
            ("characters", f"{self.chars} in items, {self.chars + overhead} in the text"),
        ]


def statistics(rows):
    """The figures `vorl stats` prints, as (label, value) pairs."""
    tally = _Tally()
    for batch in itertools.batched(rows, 4096, strict=False):
        tally.add(batch)
    return tally.facts()


def stats(args):
    facts = statistics(read_document(args.input, Codec(args.encoding)))
    size = max(len(name) for name, _ in facts)
    print("\n".join(f"{name.ljust(size)}  {value}" for name, value in facts))
