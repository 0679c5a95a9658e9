"""The `vorl` command's diagnosis of rejected texts, in process: a text damaged at a chosen
item of a chosen row is reported at that row and item, at the UTF-16 position vorl.parse
names; and the printable form of what it shows."""
import sys

import pytest
from hypothesis import HealthCheck, assume, given, settings, strategies as st

import vorl
from installed import ROOT
from reference_codec import u16_len as u16

sys.path.append(str(ROOT))  # vorl_cli from the checkout, beside the built module
from vorl_cli import diagnose, display  # noqa: E402

ALPHABET = st.sampled_from(list("ab;09fF\n\x00é李") + ["\ud800", "\udc00", "\U0001F600", "\U0010ffff"])
ITEMS = st.text(ALPHABET, max_size=12)
ROWS = st.lists(st.lists(ITEMS, max_size=4), min_size=1, max_size=6)
SETTINGS = settings(max_examples=400, deadline=None, database=None,
                    suppress_health_check=[HealthCheck.too_slow])


def item_start(rows, r, i):
    """Code-point index where item i of row r starts (i = len(row): where its ';' stands)."""
    return len(vorl.stringify(rows[:r])) + len(vorl.stringify([rows[r][:i]])) - 1


def problem(text):
    with pytest.raises(SyntaxError) as caught:
        vorl.parse(text)
    return diagnose.Problem(text, caught.value)


def places(rows):
    """(row, item) of every item, and of every row's ';' as the item after its last."""
    return [(r, i) for r, row in enumerate(rows) for i in range(len(row) + 1)]


def items(rows):
    return [(r, i) for r, row in enumerate(rows) for i in range(len(row))]


# Where a character is replaced: an H digit (or a row's ';', where the next H digit would
# stand) is the item's own place; its first length character lies inside the item.
DAMAGE = {"H digit": ("g", 0, places, False), "length character": ("x", 1, items, True)}


@pytest.mark.parametrize("damage", DAMAGE)
@SETTINGS
@given(rows=ROWS, data=st.data())
def test_a_bad_character_is_placed_at_its_row_and_item(damage, rows, data):
    token, offset, where, inside = DAMAGE[damage]
    assume(where(rows))
    r, i = data.draw(st.sampled_from(where(rows)))
    text = vorl.stringify(rows)
    at = item_start(rows, r, i) + offset
    found = problem(text[:at] + token + text[at + 1:])
    assert (found.row, found.item, found.inside) == (r, i, inside)
    assert (found.token, found.index, found.position) == (token, at, u16(text[:at]))


@SETTINGS
@given(ROWS, st.data())
def test_a_text_cut_inside_an_item_ends_there(rows, data):
    assume(items(rows))
    r, i = data.draw(st.sampled_from(items(rows)))
    text = vorl.stringify(rows)
    start, end = item_start(rows, r, i), item_start(rows, r, i + 1)
    cut = data.draw(st.integers(start + 1, end - 1))
    found = problem(text[:cut])
    assert (found.row, found.item, found.inside, found.token) == (r, i, True, None)
    assert (found.index, found.position) == (cut, u16(text[:cut]))


@SETTINGS
@given(ROWS)
def test_a_text_without_its_last_semicolon_ends_before_it(rows):
    assume(rows[-1])
    text = vorl.stringify(rows)[:-1]
    found = problem(text)
    assert (found.row, found.item, found.inside) == (len(rows) - 1, len(rows[-1]), False)


def test_straddling_character_is_placed_at_the_character():
    found = problem("02😀;01😀;")
    assert (found.row, found.item, found.token, found.position, found.index) == (1, 0, "\ude00", 8, 6)
    assert "U+1F600" in found.hints()[0]


# Many rows before the bad one, and payloads full of ';' in it: the row boundaries found by
# parsing prefixes, and the plain reading from the start when none is found in a few tries.
@pytest.mark.parametrize("semicolons", [0, 3, 7, 8, 9, 30])
def test_rows_before_the_error_are_counted(semicolons):
    rows = [["a", "bc"]] * 300 + [[""], []] * 50 + [[";" * 3] * semicolons + ["x;y"]]
    text = vorl.stringify(rows)
    r, i = len(rows) - 1, semicolons
    at = item_start(rows, r, i)
    found = problem(text[:at] + "G" + text[at + 1:])
    assert (found.row, found.item) == (r, i)


@pytest.mark.parametrize("text, index, line, column", [
    ("05hello;x", 8, "05hello;x", 8),
    ("03a\x00b;\x01", 6, "03a\\x00b;\\x01", 9),
    ("02李李x", 4, "02李李x", 6),
    ("01e\u0301;\n", 5, "01e\u0301;\\n", 4),
    ("05hello", 7, "05hello", 7),
    ("0" * 50 + "x" + "1" * 50, 50, "…" + "0" * 30 + "x" + "1" * 30 + "…", 31),
    ("01\ud800\\;", 3, "01\\ud800\\\\;", 8),
])
def test_excerpt_puts_the_caret_under_the_character(text, index, line, column):
    assert display.excerpt(text, index) == (line, column)


@given(st.text(st.characters(exclude_categories=())))
def test_printable_text_prints_anywhere(text):
    shown = display.printable(text)
    assert shown.isprintable()
    shown.encode("utf-8")
    if text.isprintable() and "\\" not in text:
        assert shown == text


@pytest.mark.parametrize("text, width, shown", [
    ("abcdef", 6, "abcdef"), ("abcdefg", 6, "abcde…"), ("李李李李", 6, "李李…"), ("李李李", 6, "李李李"),
])
def test_cut(text, width, shown):
    assert display.cut(text, width) == shown
    assert display.columns(shown) <= width


@given(st.text(ALPHABET, max_size=30), st.data())
def test_char_index_inverts_utf16_positions(text, data):
    index = data.draw(st.integers(0, len(text)))
    assert diagnose.char_index(text, u16(text[:index])) == index
    if index < len(text) and text[index] > "\uffff":
        assert diagnose.char_index(text, u16(text[:index]) + 1) == index


@pytest.mark.parametrize("index", [0, 1, 65535, 65536, 65537, 131071, 140000, 209999, 210000])
def test_char_index_on_a_text_longer_than_a_slice(index):
    text = "ab\U0001F600" * 70000
    assert diagnose.char_index(text, u16(text[:index])) == index
    assert diagnose.u16_length(text) == u16(text)
