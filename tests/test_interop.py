"""Interoperability with a UTF-16 peer: the shared vectors, and vorl against the JavaScript
package in js/ (run through tests/interop/run.mjs), which counts its own code units.

Bytes go to `vorl check`'s reading and to the package's decoders alike, marks and damage
included. The texts travel to and from Node as JSON with lone surrogates as \\u escapes. A high
surrogate directly followed by a low one cannot cross that way (both sides read it as one
astral character), so no generated text holds such a pair.
"""
import codecs
import json
import random
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import vorl

sys.path.append(str(Path(__file__).parent.parent))  # vorl_cli from the checkout
from vorl_cli.check import check_one  # noqa: E402
from vorl_cli.files import Codec, Failure  # noqa: E402

HERE = Path(__file__).parent
VECTORS = json.loads((HERE / "vectors" / "vorl_vectors.json").read_text(encoding="utf-8"))
PEER = HERE / "interop" / "run.mjs"
SURROGATE_PAIR = re.compile("[\ud800-\udbff][\udc00-\udfff]")


def cases(kind):
    return pytest.mark.parametrize("case", VECTORS[kind], ids=[c["name"] for c in VECTORS[kind]])


def outcome(text):
    """What vorl makes of a text, in the peer's reply format."""
    try:
        return {"rows": vorl.parse(text)}
    except SyntaxError as error:
        assert len(error.args) == 1
        return {"error": error.args[0]}


def expected_read(case):
    if "read_error" in case:
        return {"error": case["read_error"]}
    return {"rows": case["rows"]}


# ---- the vectors, in Python ---------------------------------------------------------------

def test_vectors_are_well_formed():
    for kind in ("documents", "readable", "malformed"):
        for case in VECTORS[kind]:
            assert not SURROGATE_PAIR.search(case["vorl"]), case["name"]
    names = [c["name"] for kind in ("documents", "readable", "malformed") for c in VECTORS[kind]]
    assert len(names) == len(set(names))


@cases("documents")
def test_vorl_writes_vector(case):
    assert vorl.stringify(case["rows"]) == case["vorl"]


@cases("documents")
def test_vorl_reads_vector(case):
    assert outcome(case["vorl"]) == expected_read(case)


@cases("readable")
def test_vorl_reads_non_canonical_vector(case):
    assert vorl.parse(case["vorl"]) == case["rows"]


@cases("malformed")
def test_vorl_rejects_vector(case):
    with pytest.raises(SyntaxError) as caught:
        vorl.parse(case["vorl"])
    assert caught.value.args == (case["error"],)


# ---- the JavaScript peer --------------------------------------------------------------------

@pytest.fixture(scope="module")
def peer():
    """Runs one request through the JavaScript reader and writer; returns its reply."""
    node = shutil.which("node")
    if node is None:
        pytest.skip("node is not installed: the JavaScript peer cannot run")

    def run(stringify=(), parse=(), read=()):
        request = json.dumps({"stringify": list(stringify), "parse": list(parse), "read": list(read)},
                             ensure_ascii=True)
        done = subprocess.run([node, str(PEER)], input=request.encode("ascii"),
                              capture_output=True, timeout=120)
        assert done.returncode == 0, done.stderr.decode("utf-8", "replace")
        return json.loads(done.stdout.decode("utf-8"))

    return run


@pytest.fixture(scope="module")
def peer_on_vectors(peer):
    """The peer's reply for every vector: documents written, and all texts read."""
    texts = {kind: [c["vorl"] for c in VECTORS[kind]] for kind in ("documents", "readable", "malformed")}
    reply = peer(stringify=[c["rows"] for c in VECTORS["documents"]],
                 parse=texts["documents"] + texts["readable"] + texts["malformed"])
    read = iter(reply["parse"])
    by_name = {}
    for kind in ("documents", "readable", "malformed"):
        for case in VECTORS[kind]:
            by_name[case["name"]] = {"read": next(read)}
    for case, written in zip(VECTORS["documents"], reply["stringify"], strict=True):
        by_name[case["name"]]["written"] = written
    return by_name


@cases("documents")
def test_peer_writes_vector(case, peer_on_vectors):
    assert peer_on_vectors[case["name"]]["written"] == case["vorl"]


@cases("documents")
def test_peer_reads_vector(case, peer_on_vectors):
    assert peer_on_vectors[case["name"]]["read"] == expected_read(case)


@cases("readable")
def test_peer_reads_non_canonical_vector(case, peer_on_vectors):
    assert peer_on_vectors[case["name"]]["read"] == {"rows": case["rows"]}


@cases("malformed")
def test_peer_rejects_vector(case, peer_on_vectors):
    assert peer_on_vectors[case["name"]]["read"] == {"error": case["error"]}


# ---- generated documents, both ways ---------------------------------------------------------

# Characters of every width and role: ASCII, VORL's own characters, Latin-1, BMP, lone
# surrogates of both halves, astral characters.
ALPHABET = (list("abcxyz ;;0123456789ABCDEFfg\x00\n") + ["é", "ÿ", "Ā", "李", "\uffff"]
            + ["\ud800", "\udbff", "\udc00", "\udfff"]
            + ["\U0001F600", "\U0001F98A", "\U00010000", "\U0010FFFF"])
HIGH = re.compile("[\ud800-\udbff]$")
LOW = re.compile("^[\udc00-\udfff]")


def random_item(rng):
    size = rng.choice([0, 0, 1, 2, 3, 5, 9, 10, 11, 40]) if rng.random() < 0.97 else rng.randint(95, 110)
    item = ""
    while len(item) < size:
        ch = rng.choice(ALPHABET)
        if HIGH.search(item) and LOW.search(ch):
            continue
        item += ch
    return item


def random_document(rng):
    return [[random_item(rng) for _ in range(rng.choice([0, 1, 1, 2, 3, 6]))]
            for _ in range(rng.randint(0, 5))]


def documents(seed, count):
    rng = random.Random(seed)
    return [random_document(rng) for _ in range(count)]


def mutations(text, rng):
    """Texts near `text`: cut short, a character dropped, replaced or inserted."""
    if not text:
        return []
    at = rng.randrange(len(text))
    ch = rng.choice(ALPHABET)
    near = [text[:at], text[:at] + text[at + 1:], text[:at] + ch + text[at + 1:],
            text[:at] + ch + text[at:], text + ch]
    return [t for t in near if not SURROGATE_PAIR.search(t)]


def test_peer_reads_what_vorl_writes(peer):
    docs = documents(seed=1, count=400)
    texts = [vorl.stringify(doc) for doc in docs]
    reply = peer(parse=texts)["parse"]
    for doc, text, read in zip(docs, texts, reply, strict=True):
        expected = {"rows": doc} if doc else {"error": vorl.ErrUnexpectedEndOfInput}
        assert read == expected, text


def test_vorl_reads_what_peer_writes(peer):
    docs = documents(seed=2, count=400)
    written = peer(stringify=docs)["stringify"]
    for doc, text in zip(docs, written, strict=True):
        assert text == vorl.stringify(doc)
        if doc:
            assert vorl.parse(text) == doc


def test_vorl_and_peer_agree_on_damaged_texts(peer):
    rng = random.Random(3)
    texts = [t for doc in documents(seed=3, count=500) for t in mutations(vorl.stringify(doc), rng)]
    assert len(texts) > 1000
    reply = peer(parse=texts)["parse"]
    errors = 0
    for text, read in zip(texts, reply, strict=True):
        ours = outcome(text)
        assert read == ours, ascii(text)
        errors += "error" in ours
    # The damage must mostly break the texts, or this compares little but successes.
    assert errors > len(texts) // 2


# ---- damaged bytes: `vorl check` and the package's decoders -----------------------------------

U8, U16 = "utf-8", "utf-16-le"


def le(text, codec=U16):
    return text.encode(codec, "surrogatepass")


MARKED = {name: getattr(codecs, "BOM_" + name.upper().replace("-", "", 1).replace("-", "_")) + le("01a;", name)
          for name in ("utf-8", "utf-16-le", "utf-16-be", "utf-32-le", "utf-32-be")}
# What `vorl check` says of a file that starts with a mark its encoding does not read past.
MARK_HINTS = {
    "UTF-8": "the file starts with a UTF-8 byte order mark: read it with --encoding utf-8-sig "
             "(VORL is written without one, in utf-8)",
    "UTF-16": "the file starts with a UTF-16 byte order mark: read it with --encoding utf-16 "
              "(VORL is written without one, in utf-16-le or utf-16-be)",
    "UTF-32": "the file starts with a UTF-32 byte order mark: read it with --encoding utf-32 "
              "(VORL is written without one, in utf-16-le or utf-16-be)",
}
# Encoding, bytes, what both peers must make of them (rows, an unexpected token, the end of
# the input, or bytes the encoding does not decode) and, for a mark, which one `vorl check`
# names in its hint. Neither peer reads past a byte order mark.
DAMAGED = [
    (U8, le("03Zoë02😀;;", U8), "rows"), (U8, MARKED["utf-8"], "token", "UTF-8"),
    (U8, MARKED["utf-16-le"], "undecodable", "UTF-16"), (U8, MARKED["utf-16-be"], "undecodable", "UTF-16"),
    (U8, MARKED["utf-32-le"], "undecodable", "UTF-32"), (U8, MARKED["utf-32-be"], "undecodable", "UTF-32"),
    (U8, b"01a;\n", "token"), (U8, b"01a;\r\n", "token"), (U8, b"03Zo\xc3", "undecodable"),
    (U8, b"01\x80;", "undecodable"), (U8, b"01\xc0\xaf;", "undecodable"), (U8, b"01\xed\xa0\x80;", "undecodable"),
    (U8, b"03Zo\xeb;", "undecodable"),
    (U8, le("04Zoë;", U8), "end"), (U8, le("01😀;", U8), "token"), (U8, b"03a\x00b;", "rows"),
    (U8, b"02ab03Zo", "end"), (U8, b"01a;01b;"[:4], "rows"), (U8, b"04abc;01x;", "rows"), (U8, b"", "end"),
    (U16, le("03Zoë02😀;;"), "rows"), (U16, MARKED["utf-16-le"], "token", "UTF-16"),
    (U16, MARKED["utf-16-be"], "token", "UTF-16"), (U16, le("01a;", "utf-16-be"), "token"), (U16, b"01a;", "token"),
    (U16, MARKED["utf-32-le"], "token", "UTF-32"), (U16, MARKED["utf-32-be"], "token", "UTF-32"),
    (U16, MARKED["utf-8"] + b";", "token", "UTF-8"), (U16, le("01a;")[:-1], "undecodable"),
    (U16, le("01\udfff;"), "rows"), (U16, le("01\ud800;\udc00;"), "token"), (U16, le("01😀;"), "token"),
    (U16, le("01a;\n"), "token"),
    (U16, le("01a;\x00"), "token"), (U16, b"", "end"),
]


def command_reads(data, encoding):  # as `vorl check --encoding ENCODING` reads a file of `data`
    try:
        return outcome(Codec(encoding).decode(data, "the file"))
    except Failure:
        return {"undecodable": True}


def test_command_and_peer_read_damaged_bytes_alike(peer):
    ours = [command_reads(data, encoding) for encoding, data, *_ in DAMAGED]
    assert peer(read=[[{U8: "utf-8", U16: "utf-16le"}[e], data.hex()] for e, data, *_ in DAMAGED])["read"] == ours
    kinds = [next(iter(o)) if "error" not in o else "end" if o["error"] == vorl.ErrUnexpectedEndOfInput else "token"
             for o in ours]
    assert kinds == [kind for _, _, kind, *_ in DAMAGED]


def test_check_hints_at_the_mark_of_damaged_bytes(tmp_path):
    for encoding, data, _, *mark in DAMAGED:
        (tmp_path / "damaged.vorl").write_bytes(data)
        try:
            said = check_one(str(tmp_path / "damaged.vorl"), Codec(encoding))[0]
        except Failure as failure:  # undecodable: one line, the hint after its last "; "
            said = ["  hint: " + str(failure).rpartition("; ")[2]]
        hints = [line.removeprefix("  hint: ") for line in said if line.startswith("  hint: the file starts with")]
        assert hints == [MARK_HINTS[m] for m in mark], (encoding, data)
