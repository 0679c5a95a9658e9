"""vorl_cli/main.py: the `vorl` command's arguments, and the exit status of each outcome.

Exit status: 0 done; 1 `vorl check` found a text that is not a document; 2 the input was
not what the command expects (a file that cannot be read, text not in the encoding, JSON
or CSV of the wrong shape, a character the output encoding cannot carry) or the arguments
were wrong. A failure is one line on standard error, never a traceback.
"""
import argparse
import importlib.metadata
import os
import re
import sys

from vorl_cli import check, convert, summary
from vorl_cli.files import Failure

DESCRIPTION = """Look at, check and convert VORL files (rows of strings, each item after its
length in UTF-16 code units). FILE '-' is standard input or output."""


def _version():
    try:
        return importlib.metadata.version("vorl")
    except importlib.metadata.PackageNotFoundError:
        return "(not installed)"


def _at_least(least):
    def count(text):
        value = int(text)
        if value < least:
            raise argparse.ArgumentTypeError(f"must be {least} or more, not {value}")
        return value
    count.__name__ = "count"  # named in argparse's message for a value that is no number
    return count


_positive = _at_least(1)


# What a shell makes hard to type, typed as its escape: --delimiter '\t', --line-terminator '\n'.
_ESCAPES = {"\\t": "\t", "\\n": "\n", "\\r": "\r", "\\\\": "\\"}


def _unescaped(text):
    return re.sub(r"\\[tnr\\]", lambda found: _ESCAPES[found[0]], text)


def _delimiter(text):
    text = _unescaped(text)
    if len(text) != 1 or text in '\r\n"':
        raise argparse.ArgumentTypeError("must be one character, not a line break or '\"' ('\\t' for a tab)")
    return text


def _line_terminator(text):
    text = _unescaped(text)
    # The ends of line that from-csv reads back.
    if text not in ("\r\n", "\n", "\r"):
        raise argparse.ArgumentTypeError("must be '\\r\\n', '\\n' or '\\r'")
    return text


def build_parser():
    parser = argparse.ArgumentParser(prog="vorl", description=DESCRIPTION)
    parser.add_argument("--version", action="version", version=f"vorl {_version()}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    encoding = argparse.ArgumentParser(add_help=False)
    encoding.add_argument("--encoding", default="utf-8", metavar="ENC",
                          help="encoding of the files (default utf-8); utf-16 and utf-32 also "
                               "carry lone surrogates")
    source = argparse.ArgumentParser(add_help=False, parents=[encoding])
    source.add_argument("input", nargs="?", default="-", metavar="FILE",
                        help="input file (default -: standard input)")
    target = argparse.ArgumentParser(add_help=False, parents=[source])
    target.add_argument("-o", "--output", default="-", metavar="FILE",
                        help="output file (default -: standard output); replaced only when "
                             "the whole run succeeds")
    target.add_argument("--output-encoding", metavar="ENC",
                        help="encoding of the output (default: --encoding)")
    delimiter = argparse.ArgumentParser(add_help=False)
    delimiter.add_argument("--delimiter", default=",", type=_delimiter, metavar="CHAR",
                           help="CSV field separator (default ,; '\\t' for a tab)")

    def add(name, run, help, parents):
        command = commands.add_parser(name, help=help, description=help, parents=parents)
        command.set_defaults(run=run)
        return command

    checking = add("check", check.check, "exit status 0 when every FILE is a VORL document, 1 otherwise; "
                   "each error with its row, item, UTF-16 position and an excerpt", [encoding])
    checking.add_argument("files", nargs="*", default=["-"], metavar="FILE",
                          help="files to check (default -: standard input)")
    # VORL has no checksum: a damaged text can still parse, to another table.
    checking.add_argument("--rows", type=_positive, metavar="N",
                          help="a document must have N rows, or it fails the check")
    checking.add_argument("--items", type=_at_least(0), metavar="M",
                          help="a document must have M items in all, or it fails the check")
    add("to-json", convert.to_json, "VORL to JSON, an array of arrays of strings", [target])
    add("from-json", convert.from_json, "JSON (an array of arrays of strings) to VORL", [target])
    add("to-csv", convert.to_csv, "VORL to CSV", [target, delimiter]).add_argument(
        "--line-terminator", default="\r\n", type=_line_terminator, metavar="END",
        help="what ends each row: '\\r\\n' (the default), '\\n' or '\\r'")
    add("from-csv", convert.from_csv, "CSV to VORL", [target, delimiter])
    show = add("show", summary.show, "the rows as an aligned table, long items cut", [source])
    show.add_argument("--rows", type=_positive, default=20, metavar="N",
                      help="how many rows to show (default 20)")
    show.add_argument("--width", type=_positive, default=30, metavar="N",
                      help="the widest an item is shown, in columns (default 30)")
    add("stats", summary.stats, "rows, items, the longest item, storage widths, UTF-16 units",
        [source])
    return parser


def main(argv=None):
    # Messages may quote file names and text that the terminal's encoding lacks.
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(errors="backslashreplace")
    args = build_parser().parse_args(argv)
    try:
        return args.run(args) or 0
    except Failure as failure:
        print(f"vorl {args.command}: {failure}", file=sys.stderr)
        return 2
    except MemoryError:
        print(f"vorl {args.command}: out of memory", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader went away: nothing more to say, and nothing for the exit flush to fail on.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
