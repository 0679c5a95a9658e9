"""The fast paths give exactly what the general paths give, on both sides of every boundary.

Each case is observed on the fast paths and on the general paths, in this process: the
value or the exception, the storage width of every string made (through sys.getsizeof),
the size of every row list, and whether one-character strings are the interpreter's shared
ones. Both must agree, and stringify must also agree with the plain Python writer.
"""
import json
import os
import sys

import pytest

import vorl
import codec_paths
from reference_codec import encode

ASTRAL = "\U0001F600"


class Sub(str):
    def __str__(self):
        return "never used"


class RowList(list):
    def __iter__(self):
        return iter(["from", "iter"])


class Appender:
    """An item whose conversion appends one more item to its own row."""

    calls = 0

    def __init__(self, row):
        self.row = row

    def __str__(self):
        Appender.calls += 1
        self.row.append("added")
        return "appender"


def big(n, last):
    rows = [["ab", "c" * 12] for _ in range(n)]
    rows[-1].append(last)
    return rows


def widths_rising(rows_per_step=1500):
    """Short ASCII rows, then Latin-1, UCS-2 and UCS-4 items each starting deep in the table."""
    rows = [["ab", "cd" * k] for k in range(rows_per_step)]
    for wide in ("é", "Ā", ASTRAL):
        rows += [["ab", wide * (k % 20)] for k in range(rows_per_step)]
    return rows


def huge_item_unsampled():
    """A table whose size a sample of its rows cannot foresee: one item larger than all the
    rest together, in a row between the sampled ones."""
    rows = [["x" * (k % 13), "yz"] for k in range(10_000)]
    rows[5001].append("h" * 1_000_000)
    return rows


def mutating():
    rows = big(50, "x")
    rows[-1].append(Appender(rows[-1]))
    return rows


# name -> (lists or a function making them, HEX to bind or None)
STRINGIFY = {
    "exact": (big(1000, "z"), None),
    "non-str item last": (big(1000, 7), None),
    "subclass item last": (big(1000, Sub("sub")), None),
    "list subclass row last": (big(1000, "z")[:-1] + [RowList(["not", "used"])], None),
    "tuple outer and rows": (tuple(tuple(r) for r in big(300, "t")), None),
    # Made anew for each observation: the walk consumes or changes them.
    "generator row last": (lambda: big(100, "z")[:-1] + [(c for c in "gen")], None),
    "item that mutates its row": (mutating, None),
    "widths rise mid-table: ascii, latin1, ucs2, ucs4": (widths_rising(), None),
    "ucs4 table with a narrow first half": (widths_rising()[3000:], None),
    "huge item in an unsampled row": (huge_item_unsampled(), None),
    "long first rows, short rest": ([["w" * 5000] * 4] * 64 + [["s"]] * 20_000, None),
    "short first rows, long rest": ([["s"]] * 64 + [["w" * 3000] * 3] * 3000, None),
    "non-str item mid-row after thousands": (big(3000, "z")[:1500] + [["a", 5, "b"]] + big(1500, "z"), None),
    "tuple row late among lists": (big(4000, "z")[:-1] + [("t", "u")], None),
    "non-sequence row late": (lambda: big(4000, "z") + [iter(["it", "er"])], None),
    "rows of 65: sampled not whole": ([["ab" * k] for k in range(65)], None),
    "one row of 5000 items, its sample shorter than the rest": ([["ab"] * 32 + ["cd" * (k % 30) for k in range(5000)]],
                                                                None),
    "width rises at the last item: latin1": (big(500, "é"), None),
    "width rises at the last item: ucs2": (big(500, "é") + [["Ā"]], None),
    "width rises at the last item: ucs4": (big(500, "Ā") + [["a" + ASTRAL * 5]], None),
    "astral lengths around 4": ([[ASTRAL * k for k in range(10)], ["a" + ASTRAL * 4 + "b"]], None),
    "one astral at every offset of every length to 20": (
        [["a" * j + ASTRAL + "b" * (n - j - 1) for j in range(n)] for n in range(1, 21)], None),
    "narrower items of every length to 40 in each wider result": (
        [[c * n for n in range(41)] + [wide] for c, wide in (("a", "é"), ("é", "Ā"), ("a", "Ā"), ("a", ASTRAL),
                                                           ("é", ASTRAL), ("Ā", ASTRAL))], None),
    "astral runs in a long item": ([["\uffff" * 7 + (ASTRAL + "a" * 3) * 41 + ASTRAL * 6]], None),
    # Mostly one wide code point an item (a table of characters): written a unit at a time.
    "table of characters, items of every width among them": (
        [[chr(0x4E00 + k), ASTRAL, "\uffff", "\U00010000", "é", "a", "", "Āb", ASTRAL * 2, "\U0010ffff", "Ā"]
         for k in range(300)], None),
    "table of characters, ucs2 throughout": ([["Ā", "\uffff", chr(0x3400 + k)] for k in range(300)], None),
    "table of characters, an astral one in the last row": ([["Ā", "Ā", "ĀĀ"]] * 300 + [["Ā", ASTRAL]], None),
    "table of characters, a non-str item late": ([[ASTRAL, "Ā"]] * 300 + [["Ā", 7]], None),
    "table of characters, HEX one char": ([["Ā", ASTRAL, "Ā" * 10]] * 100, "Q"),
    "table of characters, HEX wide at a used index": ([["Ā", "Ā"]] * 100, ASTRAL + "123456789abcdef"),
    # Records whose optional columns are empty: no payload copied for an empty item.
    "records with empty columns, every width, an astral one late": (
        [[str(k), "", ("aéĀ"[k % 3]) * (k % 19), "", "é" if k % 50 == 7 else ""] for k in range(300)]
        + [["", ASTRAL, "", "x"]], None),
    "records with empty columns, a non-str item late": ([["a", "", ""]] * 200 + [["", 7, ""]], None),
    "empty rows and items": ([[], [""], ["", ""], []], None),
    "long items": ([["x" * 10**k for k in range(6)]], None),
    # Heads of lengths below 100 come from a table, longer ones are written digit by digit.
    "lengths 0 to 120 in every width": ([[c * n for n in range(121)] for c in ("a", "é", "Ā", ASTRAL)], None),
    "astral items whose UTF-16 length passes 100 first": ([["a" * 95 + ASTRAL * k for k in range(8)]], None),
    "HEX two chars, lengths to 99": ([["q" * n for n in range(100)]], "XY"),
    "HEX two chars, a length of 100 late": ([["q" * n for n in range(101)]], "XY"),
    "HEX second char latin1 in an ascii table": ([["a" * 9, "b" * 10, "c"]], "0é23456789abcdef"),
    "HEX second char wide in a latin1 table": ([["é" * 9, "b" * 10]], "0" + ASTRAL + "23456789abcdef"),
    "HEX a list of strs": (big(10, "z"), list("0123456789abcdef")),
    "HEX a list of ints": (big(10, "z"), list(range(16))),
    "HEX one char, short items": ([["a" * 9]], "Q"),
    "HEX one char, a 10-unit item": ([["a" * 9, "b" * 10]], "Q"),
    "HEX empty": ([["a"]], ""),
    "HEX an empty str, no items": ([[], []], ""),
    "HEX upper case": (big(10, "z"), "ABCDEFGHIJKLMNOP"),
    "HEX wide at an unused index": (big(10, "z"), "0123456789abcde" + ASTRAL),
    "HEX latin1 at a used index": (big(10, "z"), "é123456789abcdef"),
    "HEX wide at a used index": (big(10, "z"), ASTRAL + "123456789abcdef"),
    "HEX latin1 at an index first used late": (big(3000, "z") + [["q" * 12]], "0é23456789abcdef"),
    "HEX too short for an item late": (big(3000, "z") + [["q" * 12]], "0"),
    "HEX a str subclass": (big(10, "z"), Sub("0123456789abcdef")),
    # The first character at each end of each storage class: its class decides the result's.
    **{f"HEX starting with U+{ord(c):04X}": (big(10, "z"), c + "123456789abcdef")
       for c in ("\x7f", "\x80", "\xff", "\u0100", "\uffff", "\U00010000")},
}

# Texts exercising each payload cut and row size.
PARSE = {
    "ascii rows of 0 to 70 items": encode([["a"] * k for k in range(71)]),
    "ascii row of 1000 items": encode([["ab"] * 1000]),
    # Past 64 items a row becomes its list and takes further items by append.
    "rows of 63 to 66, 127 to 130 and 5000 items": encode(
        [[str(k % 7) * (k % 3) for k in range(n)] for n in (63, 64, 65, 66, 127, 128, 129, 130, 5000)]),
    "error in a row of 5000 items": "01a" * 5000 + "0x;",
    "error in the row after one of 5000 items": "01a" * 5000 + ";" + "01b" * 100 + "02c;",
    "latin1 text, ascii and latin1 payloads": encode([["ab", "é!", "é", "a", ""], ["xyz"]]),
    "ucs2 text, payloads of three widths": encode([["ab", "éa", "Āb", "Ā", "é", "a"], []]),
    "ucs4 text, payloads of four widths": encode([["ab", "éa", "Āb", ASTRAL, ASTRAL + "x", "é", "Ā"]]),
    "ucs4 text, long payloads": encode([["a" * 30 + ASTRAL * 5, "ÿ" * 17 + ASTRAL * 3, "Ā" * 40]]),
    "ucs4 text, astral at every offset": encode(
        [["a" * k + ASTRAL + "a" * (12 - k) for k in range(13)], [ASTRAL * k for k in range(12)]]),
    "one length character, a non-digit after it": "05hello01;00;",
    "two length characters": "110" + "0123456789" + "1000;",
    "bad first of two length characters": "01a1x1" + "a" * 11 + ";",
    "bad second of two length characters": "01a11x" + "a" * 11 + ";",
    "bad length character after a good one": "01a0x;",
    "three length characters": "2100" + "b" * 100 + "2000;",
    "error after many items": "01a" * 100 + "x;",
    "error in the second row": "01a" * 70 + ";" + "01b" * 70 + "0x;",
    "straddle after a block": f"09{'a' * 8}{ASTRAL};",
    "straddle after a block holding one": f"09aaa{ASTRAL}aaa{ASTRAL};",
    "end of text inside a payload": f"09{'a' * 4}{ASTRAL}",
    "end of text right after a payload": f"02{ASTRAL}08{'a' * 8}",
    # A two-unit payload starting above U+FFFF is taken as that one code point.
    "end of text right after a one-astral payload": f"02{ASTRAL}",
    "end of text right after a length field of two, ucs4": f"01{ASTRAL}02",
    "one-astral payloads, then a bmp one of two units": encode([[ASTRAL, ASTRAL, "Āa", ASTRAL]]),
    # Payloads are copied in overlapping words that may reach back into the text before
    # them (its header, for the first): every length from the text's first character on.
    "ascii text, rows of one payload of every length to 40": "".join(encode([["a" * n]]) for n in range(1, 41)),
    "latin1 text, payloads of every length to 40": encode([["é" * n for n in range(41)]]),
    "ucs2 text, payloads of every width and length to 40": encode([[c * n for n in range(41) for c in "aéĀ"]]),
    "ucs4 text, payloads of every width and length to 40": encode([[c * n for n in range(41) for c in "aéĀ" + ASTRAL]]),
    "latin1 text, ascii payloads after latin1 ones": encode([[x for n in range(1, 20) for x in ("é" * n, "a" * n)]]),
    # The width of a narrow payload is read off its units in overlapping words: one wider
    # character at every place of payloads up to 17 units long.
    "latin1 text, one latin1 character at every place": encode(
        [["a" * j + "é" + "b" * (n - j - 1) for j in range(n)] for n in range(1, 18)]),
    "ucs2 text, one latin1 or ucs2 character at every place": encode(
        [["a" * j + c + "b" * (n - j - 1) for j in range(n)] for n in range(1, 10) for c in "éĀ"]),
    # The wide path finds a payload's end up to eight code points a step, or one at a time
    # where fewer than eight remain in the text.
    "ucs4 text, an astral character at every place": encode(
        [["a" * j + ASTRAL + "b" * (n - j - 1) for j in range(n)] for n in range(1, 18)]),
    "ucs4 text, payloads of every width and 1 to 20 code points": encode(
        [[c * n for c in "aéĀ" + ASTRAL] for n in range(1, 21)]),
}


def header(units):
    """The H digit and length field of a payload of `units` UTF-16 units."""
    return "0123456789abcdef"[len(str(units)) - 1] + str(units)


for n in range(1, 18):
    last_astral = "a" * (n - 1) + ASTRAL  # n code points, n + 1 units
    for after, where in ((";" + "00" * 8 + ";", "eight code points after"), (";", "the text's end")):
        PARSE[f"ucs4 payload of {n} code points ending in an astral one, {where}"] = (
            header(n + 1) + last_astral + after)
        PARSE[f"ucs4 straddle at code point {n}, {where}"] = header(n) + last_astral + after
        PARSE[f"ucs4 payload one unit past the text, {n} code points, {where}"] = (
            header(n + 1 + len(after)) + last_astral + after)


def describe_str(s):
    return [s, sys.getsizeof(s)]


def describe_parsed(rows):
    return [[sys.getsizeof(row),
             [[item, sys.getsizeof(item), len(item) == 1 and ord(item) < 256 and item is chr(ord(item))]
              for item in row]] for row in rows]


def observe(func, arg, describe):
    try:
        return ["ok", describe(func(arg))]
    except Exception as exc:  # the exception is part of what is compared
        return ["raised", type(exc).__name__, str(exc)]


def observe_stringify(name):
    lists, hex_value = STRINGIFY[name]
    saved = vorl.HEX
    if hex_value is not None:
        vorl.HEX = hex_value
    try:
        if callable(lists):
            lists = lists()
        if name == "item that mutates its row":
            Appender.calls = 0
            return [observe(vorl.stringify, lists, describe_str), Appender.calls]
        return observe(vorl.stringify, lists, describe_str)
    finally:
        vorl.HEX = saved


def observe_all():
    saved = dict(vorl.__dict__)
    out = {"stringify": {name: observe_stringify(name) for name in STRINGIFY},
           "parse": {name: observe(vorl.parse, text, describe_parsed) for name, text in PARSE.items()}}
    # A module dictionary with a key that is not a str.
    vorl.__dict__[1] = "one"
    try:
        out["non-str key in the module dict"] = observe(vorl.stringify, big(10, "z"), describe_str)
    finally:
        del vorl.__dict__[1]
    assert vorl.__dict__ == saved
    return out


@pytest.fixture(scope="module")
def observed():
    """Every case on the fast paths and on the general paths, as plain data."""
    fast, general = codec_paths.on_both(lambda: json.loads(json.dumps(observe_all())))
    with codec_paths.use("fast"), codec_paths.results_taken_as_large():
        as_large = json.loads(json.dumps({name: observe_stringify(name) for name in STRINGIFY}))
    return {"fast": fast, "general": general, "taken as large": as_large}


@pytest.fixture(scope="module")
def here(observed):
    return observed["fast"]


@pytest.fixture(scope="module")
def general(observed):
    return observed["general"]


@pytest.mark.parametrize("name", list(STRINGIFY))
def test_stringify_matches_general_path(name, here, general):
    assert here["stringify"][name] == general["stringify"][name]


@pytest.mark.parametrize("name", list(STRINGIFY))
def test_stringify_taken_as_large_matches_general_path(name, observed, general):
    assert observed["taken as large"][name] == general["stringify"][name]


@pytest.mark.parametrize("name", list(PARSE))
def test_parse_matches_general_path(name, here, general):
    assert here["parse"][name] == general["parse"][name]


def test_non_str_module_key_matches_general_path(here, general):
    assert here["non-str key in the module dict"] == general["non-str key in the module dict"]
    assert here["non-str key in the module dict"][1][0] == encode(big(10, "z"))


@pytest.mark.parametrize("name", [n for n, (_, hex_value) in STRINGIFY.items()
                                  if hex_value is None and n != "item that mutates its row"
                                  and n != "list subclass row last" and n != "generator row last"
                                  and n != "non-sequence row late"])
def test_stringify_matches_reference(name, here):
    lists, _ = STRINGIFY[name]
    assert here["stringify"][name] == ["ok", describe_str(encode(lists))]


def test_mutating_item_converted_once_and_its_addition_written(here):
    (status, (text, _)), calls = here["stringify"]["item that mutates its row"]
    assert status == "ok" and calls == 1
    assert text.endswith("08appender05added;")


@pytest.mark.parametrize("expected", [
    ("HEX one char, short items", ["ok", describe_str("Q9aaaaaaaaa;")]),
    ("HEX one char, a 10-unit item", ["raised", "IndexError", "string index out of range"]),
    ("HEX a list of ints", ["raised", "TypeError", "sequence item 0: expected str instance, int found"]),
    ("HEX an empty str, no items", ["ok", describe_str(";;")]),
    ("HEX wide at an unused index", ["ok", describe_str(encode(big(10, "z")))]),
    ("HEX two chars, a length of 100 late", ["raised", "IndexError", "string index out of range"]),
    ("HEX second char latin1 in an ascii table", ["ok", describe_str("09aaaaaaaaaé10bbbbbbbbbb01c;")]),
], ids=lambda e: e[0])
def test_rebound_hex_outcomes(expected, here):
    name, outcome = expected
    assert here["stringify"][name] == outcome


@pytest.mark.parametrize("name, counts", [
    ("ascii rows of 0 to 70 items", range(71)),
    ("rows of 63 to 66, 127 to 130 and 5000 items", (63, 64, 65, 66, 127, 128, 129, 130, 5000)),
])
def test_row_sizes_equal_rows_built_by_append(name, counts, here):
    rows = here["parse"][name][1]
    assert len(rows) == len(counts)
    for k, (size, items) in zip(counts, rows):
        built = []
        for _ in range(k):
            built.append("a")
        assert size == sys.getsizeof(built)
        assert len(items) == k


def test_path_choice_is_per_call_and_restored():
    start = codec_paths.current()
    with codec_paths.use("general"):
        assert codec_paths.current() == "general"
        with codec_paths.use("fast"):
            assert codec_paths.current() == "fast"
        assert codec_paths.current() == "general"
    assert codec_paths.current() == start


# ---- the module's namespace: what a lookup of HEX can run ---------------------------------

EXTRA_NAMES = 10**5


class Collider:
    """A key hashing like "HEX": a lookup of HEX that meets it compares with it."""

    compared = 0

    def __hash__(self):
        return hash("HEX")

    def __eq__(self, other):
        Collider.compared += 1
        return False


class Key(str):
    """A key equal to an exact str but not one itself."""


def peak_of(func, *args):
    """Bytes allocated at the peak of func(*args), its result included."""
    import tracemalloc
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        func(*args)
        return tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("make", [
    lambda: [["ab" * (k % 7), "c" * (k % 11), "d"] for k in range(30_000)],
    widths_rising,
    huge_item_unsampled,
    lambda: [["s"]] * 64 + [["w" * 3000] * 3] * 300,
    lambda: [["" if k % 64 == 0 else "x" * 200 for k in range(2048)]],  # grows by eighths
], ids=["uniform", "widths rising", "huge unsampled item", "long rows after a short sample", "one row, sampled short"])
def test_stringify_peak_memory_near_its_result(make):
    if not codec_paths.available:
        pytest.skip("needs the test hook")
    rows = make()
    with codec_paths.use("fast"):
        result = vorl.stringify(rows)
        assert result == encode(rows)
        # The result is written in place and grown, not assembled from a second buffer.
        assert peak_of(vorl.stringify, rows) <= 1.25 * sys.getsizeof(result)


def collider_before_hex(ns):
    # In HEX's probe slot, so each lookup of HEX compares with it first.
    hex_value = ns.pop("HEX")
    ns[Collider()] = "collider"
    ns["HEX"] = hex_value


def compares_per_lookup(ns):
    """Comparisons with the colliding key that one lookup of HEX in `ns` makes: one, or two
    where the dictionary's probe sequence meets its slot twice (for some hashes it does)."""
    Collider.compared = 0
    ns.get("HEX")
    return Collider.compared


def drop_collider(ns):
    for key in [k for k in ns if isinstance(k, Collider)]:
        del ns[key]


def subclass_key_removed_by_equal_str(ns):
    ns[Key("extra_key")] = 1
    del ns["extra_key"]  # the stored Key goes


def cleared_and_restored(ns):
    saved = dict(ns)
    ns.clear()
    ns.update(saved)


def names_dropped_and_readded(ns):
    gone = [k for k in ns if k.startswith("extra_")][::7]
    for key in gone:
        del ns[key]
    for key in gone:
        ns[key] = None


# name -> (change to the namespace, whether the fast path then applies)
NAMESPACE_CHANGES = {
    "many str names": (lambda ns: None, True),
    "a colliding non-str key": (collider_before_hex, False),
    "the colliding key deleted again": (drop_collider, True),
    "a str subclass key": (lambda ns: ns.__setitem__(Key("sub_key"), 1), False),
    "it deleted through an equal str": (lambda ns: ns.pop("sub_key"), True),
    "a subclass key removed by an equal str": (subclass_key_removed_by_equal_str, True),
    "HEX rebound": (lambda ns: ns.__setitem__("HEX", "ABCDEFGHIJKLMNOP"), True),
    "HEX rebound back": (lambda ns: ns.__setitem__("HEX", "0123456789abcdef"), True),
    "names deleted and added again": (names_dropped_and_readded, True),
    "an int key": (lambda ns: ns.__setitem__(7, "seven"), False),
    "cleared and restored": (cleared_and_restored, False),
    "the int key popped": (lambda ns: ns.pop(7), True),
    "cleared and restored without odd keys": (cleared_and_restored, True),
}


@pytest.fixture(scope="module")
def namespace_outcomes():
    """Each change applied in turn to a namespace of many names; after each, stringify
    on both paths: the result, the comparisons with the colliding key, the peak memory."""
    ns = vorl.__dict__
    saved = dict(ns)
    rows = big(1000, "z")
    outcomes = {}
    try:
        for k in range(EXTRA_NAMES):
            ns[f"extra_{k}"] = k
        for name, (change, _) in NAMESPACE_CHANGES.items():
            change(ns)
            seen = []
            for path in ("fast", "general"):
                with codec_paths.use(path):
                    Collider.compared = 0
                    result = vorl.stringify(rows)
                    seen.append({"result": result, "compared": Collider.compared,
                                 "per_lookup": compares_per_lookup(ns), "peak": peak_of(vorl.stringify, rows)})
            outcomes[name] = seen
    finally:
        ns.clear()
        ns.update(saved)
    assert vorl.__dict__ == saved
    return outcomes, sum(len(r) for r in rows)


@pytest.mark.parametrize("name", list(NAMESPACE_CHANGES))
def test_namespace_change_keeps_paths_equal(name, namespace_outcomes):
    outcomes, items = namespace_outcomes
    fast, general = outcomes[name]
    assert fast["result"] == general["result"]
    # One lookup of HEX an item, as a function written in Python makes.
    assert fast["compared"] == general["compared"] == items * general["per_lookup"]
    assert (general["per_lookup"] > 0) == (name == "a colliding non-str key")


@pytest.mark.parametrize("name", list(NAMESPACE_CHANGES))
def test_fast_path_taken_exactly_when_no_odd_key(name, namespace_outcomes):
    # The general path's piece list makes its peak several times the result; the fast
    # path allocates the result alone.
    outcomes, _ = namespace_outcomes
    fast, general = outcomes[name]
    size = sys.getsizeof(fast["result"])
    assert general["peak"] > 3 * size
    expected_fast = NAMESPACE_CHANGES[name][1]
    assert (fast["peak"] < 2 * size) == expected_fast


def test_namespace_walked_when_no_watcher_is_free(run_python):
    # Every dictionary watcher taken before the import: each call walks the keys instead.
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    run = run_python(f"""
        import json, sys
        sys.path.insert(0, {tests_dir!r})
        import _testcapi
        taken = 0
        try:
            while True:
                _testcapi.add_dict_watcher(0)
                taken += 1
        except RuntimeError:
            pass
        import vorl, codec_paths, reference_codec, test_fast_paths as t
        rows = t.big(100, "z")
        seen = []
        for change in (lambda ns: None, t.collider_before_hex, t.drop_collider):
            change(vorl.__dict__)
            for path in ("fast", "general"):
                with codec_paths.use(path):
                    t.Collider.compared = 0
                    result = vorl.stringify(rows)
                    compared = t.Collider.compared
                    seen.append([result == reference_codec.encode(rows), compared > 0,
                                 compared == sum(map(len, rows)) * t.compares_per_lookup(vorl.__dict__),
                                 t.peak_of(vorl.stringify, rows) < 2 * sys.getsizeof(result)])
        print(json.dumps([taken, seen]))
    """)
    assert run.returncode == 0, run.stderr
    taken, seen = json.loads(run.stdout)
    assert taken > 0
    # fast, general: with many str names, with a colliding key (one lookup of HEX an item),
    # with it deleted again
    assert seen == [[True, False, True, True], [True, False, True, False],
                    [True, True, True, False], [True, True, True, False],
                    [True, False, True, True], [True, False, True, False]]
