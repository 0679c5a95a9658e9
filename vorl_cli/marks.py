"""vorl_cli/marks.py: byte order marks. VORL bytes carry none.

A document starts with an H digit or ';', so U+FEFF is never its first character: a mark
read as text is a syntax error at position 0, here as in the JavaScript package, whose
decoders keep it too. Neither writes one. A file that starts with a mark is named for what it
is, with the --encoding that reads past it; VORL is written without one (utf-8, utf-16-le,
utf-16-be), and an output encoding that would write one is refused.
"""
import codecs

# (mark, what it marks, the encoding that reads past it); longest first, since UTF-32's
# little-endian mark starts with UTF-16's.
MARKS = [
    (codecs.BOM_UTF32_LE, "UTF-32", "utf-32"),
    (codecs.BOM_UTF32_BE, "UTF-32", "utf-32"),
    (codecs.BOM_UTF8, "UTF-8", "utf-8-sig"),
    (codecs.BOM_UTF16_LE, "UTF-16", "utf-16"),
    (codecs.BOM_UTF16_BE, "UTF-16", "utf-16"),
]
WITHOUT_MARK = {"UTF-8": "utf-8", "UTF-16": "utf-16-le or utf-16-be", "UTF-32": "utf-16-le or utf-16-be"}


def _mark(head):
    """(what it marks, the encoding that reads past it) of the mark `head` starts with, or None."""
    return next(((name, reader) for mark, name, reader in MARKS if head.startswith(mark)), None)


def hint(head, codec):
    """What to say of bytes starting with `head` (four are enough) that `codec` read: None
    unless they start with a mark that `codec` does not read past."""
    found = _mark(head)
    if found is None or codecs.lookup(found[1]).name == codec.name:
        return None
    name, reader = found
    return (f"the file starts with a {name} byte order mark: read it with --encoding {reader} "
            f"(VORL is written without one, in {WITHOUT_MARK[name]})")


def text_hint(text, codec, head=None):
    """hint() for a file that `codec` decoded to `text`: its first bytes `head` where known
    (past a mark the codec reads), else its first characters encoded again, without the mark
    an encoding such as utf-16 writes first (and read past, if there was one)."""
    if head is not None:
        return hint(head, codec)
    try:
        head = text[:4].encode(codec.name, codec.errors)
    except UnicodeEncodeError:
        return None
    return hint(head[len(_written_mark(codec)):], codec)


def refusal(codec):
    """Why `codec` cannot write VORL, or None: it writes a mark before the text."""
    found = _mark(_written_mark(codec))
    if found is None:
        return None
    return (f"{codec.label} writes a byte order mark, and VORL is written without one: "
            f"--output-encoding {WITHOUT_MARK[found[0]]}")


def _written_mark(codec):
    # An encoding that writes bytes for the empty text writes them before every text.
    return "".encode(codec.name)
