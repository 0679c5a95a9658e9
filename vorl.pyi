# vorl.pyi: the types of the vorl extension module, for type checkers and editors.
import sys as sys
from collections.abc import Iterable

__all__ = ["stringify", "parse"]

HEX: str
"""The digit characters of the H digit, "0123456789abcdef". The writer reads this global for
every item it writes; rebinding it changes what stringify() writes from the next item on."""

ErrUnexpectedEndOfInput: str
"""The message of the SyntaxError for a text that ends too early, "Unexpected end of input".
Read each time that error is raised."""

UTF16_CODEC: str
"""The codec name of UTF-16 in this machine's byte order, "utf-16-le" or "utf-16-be".
With errors="surrogatepass" it encodes every VORL text, lone surrogates included, which
UTF-8 cannot carry."""

__test__: dict[str, object]

def stringify(lists: Iterable[Iterable[object]]) -> str:
    """Write rows of items as one VORL text.

    `lists` is any iterable of iterables: lists and tuples are read by position, everything
    else through iteration. An item that is a str (or a str subclass) is written with its
    own characters; any other item as str(item), so 1 is written as "1" and None as "None".

    Each item is written as an H digit, its length and its characters; the length counts
    UTF-16 code units, so a character above U+FFFF counts two. Each row ends with ";".
    No rows give the empty text, which is not a document: parse("") raises.

    >>> stringify([["Zoë", "🦊"], [], [1, None]])
    '03Zoë02🦊;;01104None;'

    Raises TypeError when `lists` or a row is not iterable, and passes on whatever an
    iterator or an item's __str__ raises; nothing is returned then.
    """

def parse(vorl: str) -> list[list[str]]:
    """Read one VORL text into a new list of new lists of str.

    `vorl` must be exactly a str (not a subclass, not bytes). Lengths in the text count
    UTF-16 code units, as stringify() writes them.

    >>> parse("03Zoë02🦊;;")
    [['Zoë', '🦊'], []]

    Raises SyntaxError for a malformed text, with one argument: "Unexpected token 'C' at
    position P" (C the offending character as it is, possibly a lone surrogate or a control
    character; P its position in UTF-16 code units) or "Unexpected end of input" (also for
    the empty text). Raises TypeError when `vorl` is not a str.
    """
