"""vorl_io against the composition it stands for, in every encoding it takes.

dumps(rows) must be stringify(rows).encode(...) and loads(data) parse(bytes(data).decode(...)),
exceptions included; dump and iter_rows the same through a binary file, a buffer at a time
(down to one byte, so that buffers end inside length fields, multi-byte characters and
surrogate pairs). iter_rows yields the rows before the failing one, then raises what parse
raises; bytes that do not decode it reports where it meets them.
"""
import contextlib
import ctypes
import io

import pytest
import test_differential
from hypothesis import HealthCheck, given, settings, strategies as st

import vorl
import vorl_io
import codec_paths
from reference_codec import outcome, rows_problem

E = "\U0001f600"
# (encoding, errors as given) -> errors of the composition
CODECS = {
    ("utf-8", None): "strict",
    ("utf-8", "surrogatepass"): "surrogatepass",
    ("utf-16-le", None): "surrogatepass",
    ("utf-16-be", None): "surrogatepass",
    ("utf-16-le", "strict"): "strict",
}
BUFFER_SIZES = (1, 2, 3, 5, 8, 1 << 16)


def composed_loads(data, encoding, errors):
    return vorl.parse(bytes(data).decode(encoding, CODECS[encoding, errors]))


def composed_dumps(rows, encoding, errors):
    return vorl.stringify(rows).encode(encoding, CODECS[encoding, errors])


def kwargs(encoding, errors):
    return {"encoding": encoding} | ({} if errors is None else {"errors": errors})


def rows_before_error(text, error):
    """The rows parse reads before the row in which it fails: those of the longest prefix
    ending with ';' that parses and ends before the error's position."""
    limit = len(text)
    if isinstance(error.args[0], str) and error.args[0].startswith("Unexpected token"):
        units = int(error.args[0].rpartition(" ")[2])
        limit = len(text.encode("utf-16-le", "surrogatepass")[:2 * units].decode("utf-16-le", "surrogatepass"))
    end = text.rfind(";", 0, limit)
    while end >= 0:
        try:
            return vorl.parse(text[:end + 1])
        except SyntaxError:
            end = text.rfind(";", 0, end)
    return []


def failing(error, offset=0):
    """The bytes that failed to decode: start, end, reason. (The error's args keep the first
    place the decoder called its handler at, which surrogatepass may have passed.)"""
    return (offset + error.start, offset + error.end, error.reason)


def streamed(data, buffer_size, **kw):
    """(rows yielded, outcome of the iteration's end, the failing bytes of a decode error)."""
    rows, it = [], vorl_io.iter_rows(io.BytesIO(data), buffer_size=buffer_size, **kw)
    try:
        for row in it:
            rows.append(row)  # a list grown by appends, as rows_problem expects
    except UnicodeDecodeError as error:
        return rows, (UnicodeDecodeError, error.args), failing(error, it.offset)
    except SyntaxError as error:
        return rows, (SyntaxError, error.args), None
    return rows, ("ok", None), None


def check_bytes(data, encoding, errors):
    want = outcome(lambda d: composed_loads(d, encoding, errors), data)
    kw = kwargs(encoding, errors)
    for form in (bytes, bytearray, memoryview):
        got = outcome(lambda d: vorl_io.loads(d, **kw), form(data))
        assert got == want, (data, form)
        if got[0] == "ok":
            assert not rows_problem(got[1])
    for size in BUFFER_SIZES:
        rows, end, failed = streamed(data, size, **kw)
        if want[0] == "ok":
            assert (rows, end) == (want[1], ("ok", None)), (data, size)
            assert not rows_problem(rows)
        elif want[0] is SyntaxError:
            assert end == want, (data, size)
            text = data.decode(encoding, CODECS[encoding, errors])
            assert rows == rows_before_error(text, SyntaxError(*want[1])), (data, size)
        else:
            # Undecodable bytes: the same bytes as the composition's, unless a syntax
            # error comes before them.
            assert end[0] in (UnicodeDecodeError, SyntaxError), (data, size, end)
            if end[0] is UnicodeDecodeError:
                try:
                    bytes(data).decode(encoding, CODECS[encoding, errors])
                except UnicodeDecodeError as error:
                    assert failed == failing(error), (data, size)


def check_rows(rows, encoding, errors):
    want = outcome(lambda r: composed_dumps(r, encoding, errors), rows)
    kw = kwargs(encoding, errors)
    assert outcome(lambda r: vorl_io.dumps(r, **kw), rows) == want, rows
    for size in (1, 7, 1 << 16):
        file = io.BytesIO()
        got = outcome(lambda r, file=file, size=size: vorl_io.dump(r, file, buffer_size=size, **kw), rows)
        if want[0] == "ok":
            assert (got, file.getvalue()) == (("ok", None), want[1])
        else:
            assert got[0] is want[0] and got[1][4:] == want[1][4:]


TEXTS = [
    "", ";", "05hello00;;", "03;;;;", "1010;", "A00000000000;", "02" + E + ";", "0000;02" + E + ";",
    # the narrow and the wide reading part ways where a length field ends the text
    "0x", "02" + E + "0x", "02" + E + "1x", "0" + E, "02" + E + "05", "01" + E, "03" + E + E + ";",
    # a payload that windows end inside several times, where its reading goes on
    "111abééé" + E + "xyz€;01a;",
    "01\ud800;02" + E + ";", "02\ud83d\ude00;", "\ufeff01a;", "05hello;x", "5abcde;", "01é;01" + "\u20ac;",
    "02\u8000\u7fff;",  # characters that OR to U+FFFF: still two-byte storage
    # lengths a 32-bit Py_ssize_t would wrap to 1 and to a negative
    "94294967297x;", "93000000000x" + E + ";",
]


@pytest.mark.parametrize("encoding, errors", CODECS)
@pytest.mark.parametrize("text", TEXTS)
def test_texts(text, encoding, errors):
    data = text.encode(encoding, "surrogatepass")
    for cut in range(len(data) + 1):
        check_bytes(data[:cut], encoding, errors)


BYTES = [b"01\xff;", b"01\xc3;", b"02\xc3\xa9;x", b"01\xed\xa0\x80;", b"01\xf0\x9f\x98\x80;", b"x\xff",
         b"01a;\xf0\x9f", b"01a;\x80", b"0\xe0\x80\x80", b"03\xed\xa0\xbd\xed\xb8\x80;",
         # the edges of each sequence size: overlong, past U+10FFFF, surrogates, the last valid
         b"01\xc1\xbf;", b"01\xe0\x9f\xbf;", b"01\xed\xbf\xbf;", b"02\xf0\x8f\xbf\xbf;", b"02\xf4\x90\x80\x80;",
         b"01\xf5\x80\x80\x80;", b"03\xf4\x8f\xbf\xbfa;", b"02a\xef\xbf\xbf;", b"01\xf0\x90\x80\x80;",
         # surrogates passed, in an earlier row and in this one, before the bytes that fail
         b"01\xed\xa0\x80;03a\xed\xa0\x80\xfe;", b"01\x00\xd8;\x0003\x00\xdca\x00\x00"]


@pytest.mark.parametrize("data", BYTES)
@pytest.mark.parametrize("encoding, errors", CODECS)
def test_damaged_bytes(data, encoding, errors):
    check_bytes(data, encoding, errors)


class Item:
    def __str__(self):
        return "item"


ROWS = [[], [[]], [["a", ""], []], [["Zoë", E, "a;b", "x" * 120]], [["\ud800"]], [["a", "\udc00\ud800b"]],
        [("é" * 20, "Ā", E * 9)], [["a", 5, Item()]], (["a"], ("b",)), iter([["g"], ["h"]]), [["a"], None],
        [["ok"], ["Zürich", "\ud83d\ude00"]],
        # Latin-1 of every length around the eight-character step, the wide ones anywhere in it
        [[("Straße\x80café ÿ" * 2)[:n] for n in range(1, 18)], [("ÿ" + "a" * 16)[:n] + "é" for n in range(17)]],
        # records whose empty fields keep to their columns: no copy for an empty item
        [[str(k), "", "aé"[k % 2] * (k % 19), "", "x" if k % 7 else ""] for k in range(100)]]


@pytest.mark.parametrize("as_large", [False, True])
@pytest.mark.parametrize("encoding, errors", CODECS)
def test_rows(encoding, errors, as_large):
    with codec_paths.results_taken_as_large() if as_large else contextlib.nullcontext():
        for rows in ROWS:
            rows = list(rows) if not isinstance(rows, (list, tuple)) else rows
            check_rows(rows, encoding, errors)


def test_items_keeping_their_utf8():
    """Strings that keep their UTF-8 are copied from it: every size of copy."""
    keep = ctypes.pythonapi.PyUnicode_AsUTF8AndSize
    keep.argtypes, keep.restype = [ctypes.py_object, ctypes.c_void_p], ctypes.c_void_p
    rows = [["é" * n, "€" * n, ("a" + E) * n, "ab" + "€" * n] for n in range(1, 24)]
    for item in (item for row in rows for item in row):
        keep(item, None)
    check_rows(rows, "utf-8", None)


@pytest.mark.parametrize("hex_value", ["0123456789ABCDEF", "é123456789abcdef", "\ud800" * 16, "0", list("abcd")])
def test_rebound_globals(module_globals, hex_value):
    module_globals.HEX = hex_value
    module_globals.ErrUnexpectedEndOfInput = ("ends", 1)
    for rows in ([["a", "b" * 12]], [["é" * 10]]):
        for (encoding, errors) in CODECS:
            check_rows(rows, encoding, errors)
    for (encoding, errors) in CODECS:
        check_bytes("01a;02".encode(encoding), encoding, errors)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.sampled_from(sorted(CODECS, key=str)), st.data())
def test_property(codec, data):
    encoding, errors = codec
    rng = data.draw(st.randoms(use_true_random=False))
    rows = test_differential.random_rows(rng)
    check_rows(rows, encoding, errors)
    text = test_differential.padded_encode(rng, rows)
    encoded = text.encode(encoding, "surrogatepass")
    edits = data.draw(st.lists(st.tuples(st.integers(0, len(encoded)), st.binary(max_size=2)), max_size=2))
    for at, replacement in edits:
        encoded = encoded[:at] + replacement + encoded[at + len(replacement) // 2:]
    check_bytes(encoded, encoding, errors)


def test_arguments():
    assert vorl_io.loads(b"01a;", encoding="UTF_16_LE".replace("_16_LE", "8")) == [["a"]]
    with pytest.raises(ValueError, match="encoding must be"):
        vorl_io.loads(b";", encoding="latin-1")
    with pytest.raises(LookupError):
        vorl_io.dumps([], encoding="no-such-codec")
    with pytest.raises(ValueError, match="errors must be"):
        vorl_io.dumps([], errors="replace")
    with pytest.raises(TypeError, match="bytes-like"):
        vorl_io.loads("01a;")
    with pytest.raises(TypeError, match="unexpected keyword"):
        vorl_io.dumps([], encodng="utf-8")
    with pytest.raises(TypeError, match="binary file"):
        list(vorl_io.iter_rows(io.StringIO("01a;")))
    with pytest.raises(ValueError, match="buffer_size"):
        vorl_io.iter_rows(io.BytesIO(), buffer_size=0)
    assert vorl_io.loads(memoryview(b"x01a;y")[1:-1]) == [["a"]]
    assert vorl_io.loads(memoryview(b"0.1.a.;")[::2]) == [["a"]]
