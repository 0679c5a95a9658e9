"""vorl_cli/check.py: `vorl check FILE...`: is each file a VORL document, and where is it not."""
import sys

import vorl

from vorl_cli import marks
from vorl_cli.diagnose import Problem
from vorl_cli.files import Codec, Failure, Progress, input_size, label, large, read_text


def check_one(name, codec, rows_wanted=None, items_wanted=None):
    """The lines to print for file `name`, and whether it is a document (of the counts wanted,
    where given)."""
    text = read_text(name, codec)
    progress = Progress("", 1, large(input_size(name)))
    progress.note(f"parsing {label(name)}")
    try:
        rows = vorl.parse(text)
    except SyntaxError as error:
        problem = Problem(text, error)
        lines = [f"{label(name)}: {problem.summary()}", *problem.excerpt_lines()]
        mark = marks.text_hint(text, codec) if problem.index == 0 else None
        lines += [f"  hint: {hint}" for hint in [*problem.hints(), mark] if hint]
        return lines, False
    finally:
        progress.clear()
    items = sum(map(len, rows))
    counts = f"{len(rows)} row{'s' * (len(rows) != 1)}, {items} item{'s' * (items != 1)}"
    # The format has no checksum: expected counts are what tells a damaged document that
    # still parses from the one that was written.
    wrong = [f"{option} says {wanted}" for option, found, wanted in
             (("--rows", len(rows), rows_wanted), ("--items", items, items_wanted))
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
