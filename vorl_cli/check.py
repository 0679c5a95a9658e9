"""vorl_cli/check.py: `vorl check FILE...`: is each file a VORL document, and where is it not."""
import sys

from vorl_cli.diagnose import Problem
from vorl_cli.files import Codec, Failure, Malformed, label, read_rows


def check_one(name, codec):
    """The lines to print for file `name`, and whether it is a document."""
    rows = items = 0
    try:
        for batch in read_rows(name, codec):
            rows += len(batch)
            items += sum(map(len, batch))
    except Malformed as malformed:
        problem = Problem.of(malformed)
        lines = [f"{label(name)}: {problem.summary()}", *problem.excerpt_lines()]
        lines += [f"  hint: {hint}" for hint in problem.hints()]
        return lines, False
    return [f"{label(name)}: ok ({rows} row{'s' * (rows != 1)}, "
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
