"""vorl_cli/summary.py: `vorl show` (rows as an aligned table) and `vorl stats` (counts)."""
import hashlib
import itertools

import vorl

from vorl_cli.convert import BATCH
from vorl_cli.diagnose import read_document
from vorl_cli.display import columns, cut, printable
from vorl_cli.files import Codec


def table(rows, limit, width):
    """Lines of a table of the first `limit` rows: the row index, its item count, then the
    items, each printable and cut to `width` columns."""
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
        out.append(f"... {len(rows) - len(shown)} more rows ({len(rows)} in all; --rows N shows more)")
    return out


def show(args):
    rows = read_document(args.input, Codec(args.encoding))
    print("\n".join(table(rows, args.rows, args.width)))


def item_facts(item):
    """(storage width in bytes per character, UTF-16 length) of one item."""
    if item.isascii():
        return 1, len(item)
    top = max(item)
    if top < "\u0100":
        return 1, len(item)
    if top < "\U00010000":
        return 2, len(item)
    return 4, len(item.encode("utf-16-le", "surrogatepass")) // 2


def statistics(rows):
    """The figures `vorl stats` prints, as (label, value) pairs."""
    widths = {1: 0, 2: 0, 4: 0}
    # Besides the payloads, the text holds each item's H digit and length field (ASCII) and
    # one ';' a row.
    items = chars = units = empty_items = 0
    overhead = len(rows)
    longest, longest_at = -1, None
    for r, row in enumerate(rows):
        for i, item in enumerate(row):
            width, length = item_facts(item)
            widths[width] += 1
            chars += len(item)
            units += length
            empty_items += not item
            overhead += len(str(length)) + 1
            if length > longest:
                longest, longest_at = length, (r, i)
        items += len(row)
    sizes = list(map(len, rows))
    facts = [
        ("rows", f"{len(rows)}"),
        ("items", f"{items}"),
        ("items per row", f"{min(sizes)} to {max(sizes)}" if rows else "0"),
        ("empty rows", f"{sizes.count(0)}"),
        ("empty items", f"{empty_items}"),
        ("longest item", "none" if longest_at is None
         else f"{longest} UTF-16 units (row {longest_at[0]}, item {longest_at[1]})"),
        ("storage widths", ", ".join(f"{n} with {w} byte{'s' * (w > 1)} a character"
                                     for w, n in widths.items())),
        ("UTF-16 units", f"{units} in items, {units + overhead} in the text"),
        ("characters", f"{chars} in items, {chars + overhead} in the text"),
    ]
    return facts


def digest(rows):
    """SHA-256 of the rows' text as vorl.stringify writes it, in UTF-16LE: one value for a table
    whatever its file's encoding, and whatever H digits and leading zeros its lengths had.
    Hashed a batch of rows at a time (the text is the concatenation of its rows' texts)."""
    hashed = hashlib.sha256()
    for batch in itertools.batched(rows, BATCH, strict=False):
        hashed.update(vorl.stringify(batch).encode("utf-16-le", "surrogatepass"))
    return hashed.hexdigest()


def stats(args):
    rows = read_document(args.input, Codec(args.encoding))
    facts = [*statistics(rows), ("SHA-256", f"{digest(rows)} (of vorl.stringify(rows) in UTF-16LE)")]
    size = max(len(name) for name, _ in facts)
    print("\n".join(f"{name.ljust(size)}  {value}" for name, value in facts))
