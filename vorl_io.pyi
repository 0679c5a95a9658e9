"""VORL rows to and from bytes and binary files, beside the vorl module.

Each function is defined by what the vorl module gives with an encode or a decode, and
gives exactly that, exceptions included, without the whole text as a str in between:

    dumps(rows)  == vorl.stringify(rows).encode(encoding, errors)
    loads(data)  == vorl.parse(bytes(data).decode(encoding, errors))

`encoding` is "utf-8" (the default), "utf-16-le" or "utf-16-be" (or another name of
them, such as "UTF8"). `errors` None means "strict" for UTF-8 and "surrogatepass" for
UTF-16, so that UTF-16 carries lone surrogates; "strict" and "surrogatepass" may be named.
vorl.HEX and vorl.ErrUnexpectedEndOfInput are read as vorl's own functions read them.
"""
from collections.abc import Buffer, Iterable, Iterator
from typing import Literal, Protocol

type Encoding = Literal["utf-8", "utf-16-le", "utf-16-be"] | str
type Errors = Literal["strict", "surrogatepass"] | None

class _Reader(Protocol):
    def read(self, size: int, /) -> Buffer: ...

class _Writer(Protocol):
    def write(self, data: bytes, /) -> object: ...

def dumps(rows: Iterable[Iterable[object]], *, encoding: Encoding = "utf-8", errors: Errors = None) -> bytes:
    """vorl.stringify(rows).encode(encoding, errors): a character the encoding cannot carry
    (a lone surrogate in strict UTF-8) raises the encoder's UnicodeEncodeError."""

def loads(data: Buffer, *, encoding: Encoding = "utf-8", errors: Errors = None) -> list[list[str]]:
    """vorl.parse(bytes(data).decode(encoding, errors)): UnicodeDecodeError where the bytes
    do not decode, else the rows or parse's SyntaxError at the same UTF-16 position."""

def dump(
    rows: Iterable[Iterable[object]],
    file: _Writer,
    *,
    encoding: Encoding = "utf-8",
    errors: Errors = None,
    buffer_size: int = 65536,
) -> None:
    """Writes dumps(rows) to a binary file in pieces of about buffer_size bytes, walking
    the rows one at a time. On a failure the pieces of the rows before it stay written;
    a row that cannot be encoded raises the encoder's error for that row's own text."""

class RowIterator(Iterator[list[str]]):
    """The rows of a binary file, made by iter_rows."""

    @property
    def offset(self) -> int:
        """Bytes of the file before the next row (after an error: before its row)."""
    @property
    def position(self) -> int:
        """UTF-16 units of the text before that row."""
    @property
    def characters(self) -> int:
        """Code points of the text before that row."""
    @property
    def rows(self) -> int:
        """Rows returned so far."""
    def __next__(self) -> list[str]: ...

def iter_rows(
    file: _Reader, *, encoding: Encoding = "utf-8", errors: Errors = None, buffer_size: int = 65536
) -> RowIterator:
    """The rows of a binary file (anything with readinto or read), one at a time, read
    buffer_size bytes at a time: memory for the buffer and the row being read (a row larger
    than the buffer grows it). A text that is not a document raises parse's SyntaxError, at
    the same UTF-16 position, after the rows before the failing one. Bytes that do not
    decode raise UnicodeDecodeError where reading meets them, unless a syntax error comes
    first; its object holds the bytes from the failing row's start, at iterator.offset."""
