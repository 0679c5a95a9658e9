"""vorl_cli/files.py: input read and output written in a chosen encoding, with progress.

An output file is written to a temporary file beside it and renamed over it only when the
whole run succeeded, so a failed run leaves an existing file as it was.
"""
import codecs
import contextlib
import errno
import itertools
import os
import stat
import sys
import tempfile

import vorl
import vorl_io

from vorl_cli import marks
from vorl_cli.display import printable

# Below this many bytes reading and writing are too quick for progress to be worth showing.
PROGRESS_MIN = 16 << 20
CHUNK = 4 << 20


class Failure(Exception):
    """Input that is not what the command expects: one line for standard error, status 2."""


class Codec:
    """An encoding as --encoding names it. UTF-16 and UTF-32 carry lone surrogates as single
    code units (the 'surrogatepass' handler); every other codec is strict."""

    def __init__(self, name):
        try:
            info = codecs.lookup(name)
        except LookupError:
            raise Failure(f"--encoding {name}: unknown encoding") from None
        try:
            "".encode(info.name)  # refuses codecs that are not str <-> bytes, such as rot13
        except LookupError:
            raise Failure(f"--encoding {name}: not a text encoding") from None
        self.name, self.label = info.name, name
        self.lossless = info.name.startswith(("utf-16", "utf-32"))
        self.errors = "surrogatepass" if self.lossless else "strict"

    def decode(self, data, label):
        try:
            return codecs.decode(data, self.name, self.errors)
        except UnicodeDecodeError as error:
            raise self.failure(error, label, data[:4], error.start) from None

    def failure(self, error, label, head, at):
        """The Failure for `error`, met `at` bytes into a file that starts with `head`."""
        mark = marks.hint(bytes(head[:4]), self)
        return Failure(f"{label}: not valid {self.label} at byte {at}: {error.reason}"
                       + _surrogate_hint(self, error.object, error.start)
                       + (f"; {mark}" if mark else "; name the file's encoding with --encoding"))


def _surrogate_hint(codec, data, at):
    # ED A0..BF starts a surrogate written the way lenient writers put one into UTF-8.
    follow = data[at + 1] if at + 1 < len(data) else 0
    if codec.name == "utf-8" and data[at] == 0xED and 0xA0 <= follow <= 0xBF:
        return " (a lone surrogate, which UTF-8 cannot carry: store such text as UTF-16)"
    return ""


def label(name):
    """How a file is named in messages."""
    return "<stdin>" if name == "-" else printable(name)


def large(size):
    """Whether work on `size` bytes of input shows progress: standard error is a terminal
    and the input is large."""
    return size >= PROGRESS_MIN and sys.stderr.isatty()


class Progress:
    """A percentage of `total` on standard error, when `enabled`."""

    def __init__(self, what, total, enabled):
        self.what, self.total, self.shown = what, max(total, 1), None
        self.enabled = enabled

    def update(self, done):
        if not self.enabled:
            return
        percent = done * 100 // self.total
        if percent != self.shown:
            self.shown = percent
            sys.stderr.write(f"\rvorl: {self.what} {percent}%")
            sys.stderr.flush()

    def note(self, text):
        if self.enabled:
            sys.stderr.write(f"\r\x1b[Kvorl: {text}")
            sys.stderr.flush()
            self.shown = None

    def clear(self):
        if self.enabled:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()


def read_bytes(name):
    """The whole content of file `name` ('-': standard input)."""
    if name == "-":
        return sys.stdin.buffer.read()
    try:
        with open(name, "rb") as file:
            size = os.fstat(file.fileno()).st_size
            progress = Progress(f"reading {label(name)}", size, large(size))
            if not progress.enabled:
                return file.read()
            data = bytearray(size)
            view, done = memoryview(data), 0
            while done < size and (count := file.readinto(view[done:done + CHUNK])):
                done += count
                progress.update(done)
            progress.clear()
            del view
            # The file may have shrunk or grown since it was measured.
            del data[done:]
            data += file.read()
            return data
    except OSError as error:
        raise Failure(f"cannot read {label(name)}: {error.strerror}") from None


def read_text(name, codec):
    return codec.decode(read_bytes(name), label(name))


def read_pieces(name, codec):
    """The text of file `name` ('-': standard input) in pieces, decoded a buffer at a time."""
    try:
        with _open_binary(name) as file:
            size = input_size(name)
            progress = Progress(f"reading {label(name)}", size, large(size))
            decoder = codecs.getincrementaldecoder(codec.name)(codec.errors)
            head, done = b"", 0
            try:
                while True:
                    data = file.read(BUFFER)
                    head += data[:4 - len(head)]
                    # A decoder's error counts from the bytes it kept of the buffer before.
                    kept = len(getattr(decoder, "buffer", b""))
                    try:
                        text = decoder.decode(data, not data)
                    except UnicodeDecodeError as error:
                        raise codec.failure(error, label(name), head, done - kept + error.start) from None
                    done += len(data)
                    progress.update(done)
                    if text:
                        yield text
                    if not data:
                        return
            finally:
                progress.clear()
    except OSError as error:
        raise Failure(f"cannot read {label(name)}: {error.strerror}") from None


# Encodings vorl_io reads a buffer at a time; a file in any other is decoded whole.
_STREAMED = ("utf-8", "utf-16-le", "utf-16-be")
BUFFER = 1 << 20
# Rows handed out at a time.
BATCH = 4096
# Bytes kept before the row being read, for the excerpt of an error in it.
_CONTEXT = 256


class Malformed(Exception):
    """A text that is not a VORL document. `text` is the whole text, or a piece of it: from
    `position` UTF-16 units and `characters` code points into the text, holding row `rows`
    from text[row_start:] on (row_start None: find it). `error` is what vorl.parse raised.
    `head`: the file's first bytes, where the piece starts at the file's start."""

    def __init__(self, text, error, row_start=None, rows=0, position=0, characters=0, head=None):
        super().__init__(error)
        self.text, self.error, self.row_start = text, error, row_start
        self.rows, self.position, self.characters = rows, position, characters
        self.head = head


class _Recorder:
    """A binary file as iter_rows reads it, keeping the bytes of the row being read (and a
    little before it) for the excerpt of an error; shows progress by the bytes read."""

    def __init__(self, file, progress):
        self.file, self.progress = file, progress
        self.kept, self.kept_at, self.read, self.rows = bytearray(), 0, 0, None

    def readinto(self, view):
        count = self.file.readinto(view)
        if self.rows is not None:
            drop = self.rows.offset - _CONTEXT - self.kept_at
            if drop > 0:
                del self.kept[:drop]
                self.kept_at += drop
        self.kept += view[:count]
        self.read += count
        self.progress.update(self.read)
        return count


def _open_binary(name):
    if name == "-":
        return contextlib.nullcontext(sys.stdin.buffer)
    return open(name, "rb")  # noqa: SIM115 (closed by the caller's with)


def _byte_order(file):
    """The encoding that 'utf-16' names for this file, and the bytes of its byte order mark
    (read past), as the utf-16 decoder takes them."""
    start = file.peek(2)[:2] if hasattr(file, "peek") else b""
    if start in (b"\xff\xfe", b"\xfe\xff"):
        file.read(2)
        return ("utf-16-le" if start == b"\xff\xfe" else "utf-16-be"), 2
    return ("utf-16-le" if sys.byteorder == "little" else "utf-16-be"), 0


def read_rows(name, codec, batch=BATCH):
    """The rows of VORL file `name` ('-': standard input) in lists of `batch` rows, read a
    buffer at a time: a Failure when it cannot be read or decoded, Malformed where it is no
    document (the rows before it are not all handed out)."""
    try:
        with _open_binary(name) as file:
            if codec.name not in (*_STREAMED, "utf-16"):
                text = codec.decode(file.read(), label(name))
                try:
                    rows = vorl.parse(text)
                except SyntaxError as error:
                    raise Malformed(text, error) from None
                yield from itertools.batched(rows, batch, strict=False)
                return
            encoding, skipped = _byte_order(file) if codec.name == "utf-16" else (codec.name, 0)
            size = input_size(name)
            progress = Progress(f"reading {label(name)}", size, large(size))
            recorder = _Recorder(file, progress)
            rows = recorder.rows = vorl_io.iter_rows(recorder, encoding=encoding, errors=codec.errors,
                                                     buffer_size=BUFFER)
            try:
                yield from itertools.batched(rows, batch, strict=False)
            except UnicodeDecodeError as error:
                at = skipped + rows.offset + error.start
                mark = marks.hint(bytes(error.object[:4]), codec) if rows.offset == 0 else None
                raise Failure(f"{label(name)}: not valid {codec.label} at byte {at}: {error.reason}"
                              + _surrogate_hint(codec, error.object, error.start)
                              + (f"; {mark}" if mark else "; name the file's encoding with --encoding")) from None
            except SyntaxError as error:
                raise _malformed(recorder, rows, encoding, codec.errors, error) from None
            finally:
                progress.clear()
    except OSError as error:
        raise Failure(f"cannot read {label(name)}: {error.strerror}") from None


def _malformed(recorder, rows, encoding, errors, error):
    """The Malformed for an error in the row `rows` stopped in: that row from the bytes kept,
    a little before it, and a little after the error read from the file."""
    start = max(rows.offset - _CONTEXT, recorder.kept_at)
    data = bytes(recorder.kept[start - recorder.kept_at:])
    data += recorder.file.read(4096) or b""
    split = rows.offset - start
    # What comes before the row may start inside a character: its first bytes are dropped.
    before = data[:split].lstrip(bytes(range(0x80, 0xC0))) if encoding == "utf-8" else data[:split]
    before = before.decode(encoding, "surrogatepass")
    try:
        after = codecs.getincrementaldecoder(encoding)("surrogatepass").decode(data[split:])
    except UnicodeDecodeError as bad:  # past the error: only the excerpt shows it
        after = data[split:split + bad.start].decode(encoding, "surrogatepass")
    units = len(before.encode("utf-16-le", "surrogatepass")) // 2
    # The piece ends where the bytes stop decoding, maybe inside a byte order mark (UTF-32's
    # big-endian one starts with two NULs): the mark is told from the bytes themselves.
    head = bytes(recorder.kept[:4]) if recorder.kept_at == 0 else None
    return Malformed(before + after, error, len(before), rows.rows, rows.position - units,
                     rows.characters - len(before), head)


def input_size(name):
    """The size of an input file in bytes, 0 for standard input or what cannot be measured."""
    try:
        return 0 if name == "-" else os.stat(name).st_size
    except OSError:
        return 0


class Output:
    """Text encoded incrementally (one byte order mark at most) into a file or standard output."""

    def __init__(self, name, codec):
        self.name, self.codec = name, codec
        self._encoder = codecs.getincrementalencoder(codec.name)(codec.errors)
        self._temp = None
        if name == "-":
            self._file = sys.stdout.buffer
            return
        with self._failing():
            try:
                kind = os.stat(name).st_mode
            except FileNotFoundError:
                kind = stat.S_IFREG
            if stat.S_ISDIR(kind):
                raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR))
            if not stat.S_ISREG(kind):
                # A device or a pipe is written as it is (unbuffered, so that every failure
                # shows at its write); it cannot be replaced.
                self._file = open(name, "wb", buffering=0)  # noqa: SIM115 (kept until commit)
                return
            # Through a link, the file it points to is the one replaced.
            self._target = os.path.realpath(name)
            folder, base = os.path.split(self._target)
            fd, self._temp = tempfile.mkstemp(dir=folder, prefix=f".{base}.", suffix=".part")
            self._file = os.fdopen(fd, "wb")

    def write(self, text):
        """Raises UnicodeEncodeError for a character the encoding cannot carry."""
        data = self._encoder.encode(text)
        with self._failing():
            self._file.write(data)

    def commit(self):
        with self._failing():
            self._file.write(self._encoder.encode("", True))
            self._file.flush()
            if self._temp is not None:
                os.chmod(self._temp, _mode_for(self._target))
                self._file.close()
                os.replace(self._temp, self._target)
                self._temp = None

    def discard(self):
        """Closes the output and removes the temporary file, unless the output was committed."""
        if self._file is not sys.stdout.buffer:
            with contextlib.suppress(OSError):
                self._file.close()
        if self._temp is not None:
            os.unlink(self._temp)
            self._temp = None

    @contextlib.contextmanager
    def _failing(self):
        # A full disk or a lost folder is the user's to fix; a closed pipe is no error.
        try:
            yield
        except BrokenPipeError:
            raise
        except OSError as error:
            raise Failure(f"cannot write {label(self.name)}: {error.strerror}") from None

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        try:
            if kind is None:
                self.commit()
        finally:
            self.discard()


def _mode_for(path):
    """An existing file keeps its permissions; a new one gets what open() would give it."""
    try:
        return stat.S_IMODE(os.stat(path).st_mode)
    except FileNotFoundError:
        mask = os.umask(0)
        os.umask(mask)
        return 0o666 & ~mask
