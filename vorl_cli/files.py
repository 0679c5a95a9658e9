"""vorl_cli/files.py: input read and output written in a chosen encoding, with progress.

An output file is written to a temporary file beside it and renamed over it only when the
whole run succeeded, so a failed run leaves an existing file as it was.
"""
import codecs
import contextlib
import errno
import os
import stat
import sys
import tempfile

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
            mark = marks.hint(bytes(data[:4]), self)
            raise Failure(f"{label}: not valid {self.label} at byte {error.start}: {error.reason}"
                          + _surrogate_hint(self, data, error.start)
                          + (f"; {mark}" if mark else "; name the file's encoding with --encoding")) from None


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
