"""vorl_cli/check.py: `vorl check FILE...`: is each file a VORL document, and where is it not."""
import sys

import vorl

from vorl_cli import marks
from vorl_cli.diagnose import Problem
from vorl_cli.files import Codec, Failure, Progress, input_size, label, large, read_text


def check_one(name, codec):
    """The lines to print for file `name`, and whether it is a document."""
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
    return [f"{label(name)}: ok ({len(rows)} row{'s' * (len(rows) != 1)}, "
            f"{items} item{'s' * (items != 1)})"], True


def check(args):
    """Exit status 0: every file is a document; 1: some are not; 2: some could not be read."""
    codec = Codec(args.encoding)
    status = 0
    for name in args.files:
        try:
            lines, valid = check_one(name, codec)
        except Failure as failure:
            print(f"vorl check: {failure}", file=sys.stderr)
            status = 2
            continue
        print("\n".join(lines), flush=True)
        if not valid:
            status = max(status, 1)
    return status
