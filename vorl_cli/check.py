"""vorl_cli/check.py: `vorl check FILE...`: is each file a VORL document, and where is it not."""
import sys

from vorl_cli import marks
from vorl_cli.diagnose import Problem
from vorl_cli.files import Codec, Failure, Malformed, label, read_rows


def check_one(name, codec, rows_wanted=None, items_wanted=None):
    """The lines to print for file `name`, and whether it is a document (of the counts wanted,
    where given)."""
    rows = items = 0
    try:
        for batch in read_rows(name, codec):
            rows += len(batch)
            items += sum(map(len, batch))
    except Malformed as malformed:
        problem = Problem.of(malformed)
        lines = [f"{label(name)}: {problem.summary()}", *problem.excerpt_lines()]
        mark = marks.text_hint(problem.text, codec, malformed.head) if problem.character == 0 else None
        lines += [f"  hint: {hint}" for hint in [*problem.hints(), mark] if hint]
        return lines, False
    counts = f"{rows} row{'s' * (rows != 1)}, {items} item{'s' * (items != 1)}"
    # The format has no checksum: expected counts are what tells a damaged document that
    # still parses from the one that was written.
    wrong = [f"{option} says {wanted}" for option, found, wanted in
             (("--rows", rows, rows_wanted), ("--items", items, items_wanted))
             if wanted is not None and found != wanted]
    if wrong:
        return [f"{label(name)}: a document of {counts}, but {' and '.join(wrong)}"], False
    return [f"{label(name)}: ok ({counts})"], True


def check(args):
    """Exit status 0: every file is a document (of the counts wanted); 1: some are not; 2: some
    could not be read."""
    codec = Codec(args.encoding)
    status = 0
    for name in args.files:
        try:
            lines, valid = check_one(name, codec, args.rows, args.items)
        except Failure as failure:
            print(f"vorl check: {failure}", file=sys.stderr)
            status = 2
            continue
        print("\n".join(lines), flush=True)
        if not valid:
            status = max(status, 1)
    return status
