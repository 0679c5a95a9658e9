"""parse() on texts of every storage width: rows, unexpected tokens, end of input.

Texts stored 1 or 2 bytes per character (narrow) hold nothing above U+FFFF, so a code-point
index is a UTF-16 position; texts stored 4 bytes per character (wide) count two units for
each astral character. Every case names the kind of text it is, and its text is checked to be of that kind.
"""
import pytest

import vorl
from reference_codec import END_OF_INPUT, assert_syntax_error, encode, rows_problem

E = "\U0001f600"  # two UTF-16 units; low surrogate U+DE00
HEX = "0123456789abcdef"
# The storage widths of each kind of text.
WIDTHS = {"narrow": (1, 2), "wide": (4,)}


def width(text):
    top = max(map(ord, text), default=0)
    return 1 if top < 0x100 else 2 if top < 0x10000 else 4


def tagged(kind, cases):
    """Each case with the kind of text it is, first."""
    return [(kind, *case) if isinstance(case, tuple) else (kind, case) for case in cases]


# ---- narrow texts ---------------------------------------------------------------------

# Every H digit in both cases, with a length field of exactly H_digits characters.
NARROW_H_DIGITS = [
    (h + "3".rjust(i + 1, "0") + "xyz;", [["xyz"]])
    for i, c in enumerate(HEX)
    for h in {c, c.upper()}
]

NARROW_RESULTS = [
    (";", [[]]),
    (";;", [[], []]),
    (";00;", [[], [""]]),
    ("00;", [[""]]),
    ("00;;", [[""], []]),
    ("05hello00;;", [["hello", ""], []]),
    ("02ab;;03xyz;", [["ab"], [], ["xyz"]]),
    ("03;;;;", [[";;;"]]),
    ("03a;b1100123456789;", [["a;b", "0123456789"]]),
    ("1010;", [["0"]]),
    ("2003abc;", [["abc"]]),
    ("A" + "0" * 11 + ";", [[""]]),
    ("a" + "0" * 11 + ";", [[""]]),
    ("F" + "0" * 16 + ";", [[""]]),
    ("f" + "0" * 15 + "1z;", [["z"]]),
    ("03\x00\n\t;", [["\x00\n\t"]]),
    ("01;;01;;", [[";"], [";"]]),
    ("110" + "1" * 10 + ";", [["1" * 10]]),
    ("01a01b01c;;;", [["a", "b", "c"], [], []]),
    # width 1, characters U+0080 to U+00FF: read zero-extended, kept in 1-byte storage
    ("02éÿ;", [["éÿ"]]),
    ("01\x80;01\xff;", [["\x80"], ["\xff"]]),
    ("02ab01é00;", [["ab", "é", ""]]),
    ("03aé;02zz;", [["aé;", "zz"]]),
    # width 2: a lone surrogate is one character and one unit
    ("01Ā;", [["Ā"]]),
    ("01\ud800;", [["\ud800"]]),
    ("01\udfff;", [["\udfff"]]),
    ("02\ud83d\ude00;", [["\ud83d\ude00"]]),
    ("02ab01Ā02éa00;", [["ab", "Ā", "éa", ""]]),
    ("01é01a;01€;", [["é", "a"], ["€"]]),
] + NARROW_H_DIGITS

# (text, offending character, UTF-16 position)
NARROW_TOKENS = [
    ("x", "x", 0),
    (" ;", " ", 0),
    ("G;", "G", 0),
    ("05hello;x", "x", 8),
    ("01a;x", "x", 4),
    ("0x;", "x", 1),
    ("0;;", ";", 1),
    ("00;0x;", "x", 4),
    ("3000x00000;", "x", 4),
    ("f" + "0" * 15 + "x;;", "x", 16),
    ("0/;;", "/", 1),
    ("0:;;", ":", 1),
    ("1 1;x;", " ", 1),
    ("'00;", "'", 0),
    ("\n;", "\n", 0),
    ("\x00;", "\x00", 0),
    # the neighbours of the H-digit ranges
    ("/0;", "/", 0),
    (":0;", ":", 0),
    ("@0;", "@", 0),
    ("G0;", "G", 0),
    ("`0;", "`", 0),
    ("g0;", "g", 0),
    # width 1: U+0080 to U+00FF are characters, not negative bytes
    ("é;", "é", 0),
    ("00ÿ", "ÿ", 2),
    ("\xc1;", "\xc1", 0),
    ("\xe6;", "\xe6", 0),
    ("0\xb0;;", "\xb0", 1),
    # width 2: code units whose low byte is a hex letter or digit are still no H digit
    ("\u0141" + "0;", "\u0141", 0),
    ("\u0166" + "0;", "\u0166", 0),
    ("\uff41" + "0;", "\uff41", 0),
    ("\u0130" + "00;;", "\u0130", 0),
    ("0\u0130;;", "\u0130", 1),
    ("0\u0663;;", "\u0663", 1),
    ("0\uff10;;", "\uff10", 1),
    ("\ud800;", "\ud800", 0),
    ("00;\udc00", "\udc00", 3),
    ("01Ā;\ud83d\ude00;", "\ud83d", 4),
]

# Texts that end where more is needed. On the narrow path the length field plus one more
# character must fit before the field is examined, so a bad last field character is not seen.
NARROW_END_OF_INPUT = [
    "",
    "0",
    "00",
    "05",
    "01a",
    "01ab",
    "00;0",
    "0;",
    "0x",
    "02ab0x",
    "01é0x",
    "01Ā0x",
    "0é",
    "0Ā",
    "0\ud800",
    "5abcde",
    "5abcde;",
    "a" + "0" * 10 + ";",
    "f" + "0" * 16,
    "f" + "0" * 15 + "1;",
    "f" + "9" * 16 + ";",
    "F" + "9" * 16 + ";",
    "9" + "9" * 10 + ";" * 20,
    "05hello",
    "05hell;",
    "04abc;",
    "00;;0",
    "01é",
    "01\ud800",
    # lengths a 32-bit Py_ssize_t would wrap to 1, to a negative and to 0
    "94294967297x;",
    "93000000000x;",
    "f0000004294967296;",
]


# ---- wide texts -----------------------------------------------------------------------

# Every H digit in both cases, the length field giving one astral character.
WIDE_H_DIGITS = [
    (h + "2".rjust(i + 1, "0") + E + ";", [[E]])
    for i, c in enumerate(HEX)
    for h in {c, c.upper()}
]

WIDE_RESULTS = [
    ("02" + E + ";", [[E]]),
    ("02" + E + ";;", [[E], []]),
    ("02" + E + "00;", [[E, ""]]),
    ("02" + E + "02ab;", [[E, "ab"]]),
    ("0000;02" + E + ";", [["", ""], [E]]),
    ("A00000000002" + E + ";", [[E]]),
    ("f0000000000000002" + E + ";", [[E]]),
    ("04" + E + E + ";", [[E + E]]),
    ("01\ud800;02" + E + ";", [["\ud800"], [E]]),
    ("02\ud83d\ude00;02" + E + ";", [["\ud83d\ude00"], [E]]),
    ("05" + E + ";;0;", [[E + ";;0"]]),
    ("120" + E * 10 + ";", [[E * 10]]),
    ("03a" + E + ";", [["a" + E]]),
    # every storage width among the items of one text
    ("02ab01é01Ā02" + E + "00;", [["ab", "é", "Ā", E, ""]]),
    ("01a01\xff;02é€;;02" + E + ";", [["a", "\xff"], ["é€"], [], [E]]),
    ("02\U00010000;02\U0010ffff;03" + E + "z;", [["\U00010000"], ["\U0010ffff"], [E + "z"]]),
    (";;02" + E + ";", [[], [], [E]]),
] + WIDE_H_DIGITS

WIDE_TOKENS = [
    ("01" + E + ";", "\ude00", 3),
    ("01" + E, "\ude00", 3),
    ("01" + E + "0", "\ude00", 3),
    ("02a" + E + ";", "\ude00", 4),
    ("03" + E + E + ";", "\ude00", 5),
    ("03" + E + E, "\ude00", 5),
    ("02" + E + "0x;", "x", 5),
    ("02" + E + "g;", "g", 4),
    ("02" + E + "a0000000000;", ";", 15),
    ("02" + E + "A000000000x0;", "x", 14),
    ("04" + E + E + "g;", "g", 6),
    ("04" + E + E + "01" + E + ";", "\ude00", 9),
    (E + ";", E, 0),
    (";" + E, E, 1),
    ("1" + E + "0;", E, 1),
    ("0" + E, E, 1),
    ("02" + E + "0x", "x", 5),
    ("02" + E + "1x;", "x", 5),
    ("f" + "0" * 16 + E, E, 17),
    ("x" + E, "x", 0),
    ("0000;x02" + E + ";", "x", 5),
    ("02" + E + ";02" + E + ";x", "x", 10),
    ("05hello;02" + E + ";g", "g", 13),
    # the low surrogate is computed for each astral character
    ("01\U00010000;", "\udc00", 3),
    ("01\U000103ff;", "\udfff", 3),
    ("01\U00010400;", "\udc00", 3),
    ("01\U0010ffff;", "\udfff", 3),
    ("01\U00020bb7;", "\udfb7", 3),
    ("02é\U00020bb7;", "\udfb7", 4),
    # astral code points whose low bits spell a hex letter or digit are no H or length digit
    ("\U00010041" + "0;", "\U00010041", 0),
    ("\U00010066" + "0;", "\U00010066", 0),
    ("\U00010035" + "0;", "\U00010035", 0),
    ("0\U00010030;;", "\U00010030", 1),
    ("0\u0130;" + E, "\u0130", 1),
    ("\ud800" + E, "\ud800", 0),
    ("01\ud800\ud800;" + E, "\ud800", 3),
    ("00;00" + E, E, 5),
]

# On the wide path the length field may end the text and is still read; so only a field that
# runs past the end, a payload cut short and a missing follower end the input.
WIDE_END_OF_INPUT = [
    "02" + E + "1x",
    "02" + E + "05",
    "02" + E + "00",
    "02" + E,
    "02" + E + "0",
    "03" + E,
    "03" + E + "a",
    "05" + E + E + ";",
    "1" + E,
    "02" + E + "f" + "9" * 16 + ";",
    "02" + E + "f" + "9" * 16,
    "02" + E + "f" + "0" * 16,
    "02" + E + "F" + "0" * 15 + "3;",
    "02" + E + "9" + "9" * 10 + ";",
    "02" + E + "a" + "0" * 10,
    "03" + E + "0",
    "02" + E + "94294967297x;",
    "02" + E + "93000000000" + E + ";",
]


RESULTS = tagged("narrow", NARROW_RESULTS) + tagged("wide", WIDE_RESULTS)
TOKENS = tagged("narrow", NARROW_TOKENS) + tagged("wide", WIDE_TOKENS)
END_OF_INPUT_TEXTS = tagged("narrow", NARROW_END_OF_INPUT) + tagged("wide", WIDE_END_OF_INPUT)


@pytest.mark.parametrize("kind, text, expected", RESULTS)
def test_result(kind, text, expected):
    assert width(text) in WIDTHS[kind]
    rows = vorl.parse(text)
    assert rows == expected
    assert rows_problem(rows) is None


@pytest.mark.parametrize("kind, text, ch, position", TOKENS)
def test_unexpected_token(kind, text, ch, position):
    assert width(text) in WIDTHS[kind]
    with pytest.raises(SyntaxError) as info:
        vorl.parse(text)
    assert_syntax_error(info.value, f"Unexpected token '{ch}' at position {position}")


@pytest.mark.parametrize("kind, text", END_OF_INPUT_TEXTS)
def test_end_of_input(kind, text):
    assert width(text) in WIDTHS[kind]
    with pytest.raises(SyntaxError) as info:
        vorl.parse(text)
    assert_syntax_error(info.value, END_OF_INPUT)
    assert info.value.args[0] is vorl.ErrUnexpectedEndOfInput


def test_result_is_new_every_call():
    first, second = vorl.parse("01a;;"), vorl.parse("01a;;")
    assert first is not second and first[0] is not second[0] and first[1] is not second[1]


@pytest.mark.parametrize("prefix", ["", "é", "Ā"])
@pytest.mark.parametrize("count", [5, 50, 500, 5000, 61728])
def test_position_digits(prefix, count):
    # Each "00" is one empty item, so the bad character stands at 2 * count + len(prefix) units.
    text = ("01" + prefix + ";" if prefix else "") + "00" * count + "x;"
    offset = len(prefix) + 3 if prefix else 0
    with pytest.raises(SyntaxError) as info:
        vorl.parse(text)
    assert_syntax_error(info.value, f"Unexpected token 'x' at position {offset + 2 * count}")


@pytest.mark.parametrize("item", ["a", "\x7f", "é", "\xff", "\u0100", "\uffff", "\ud800"])
def test_one_character_items(item):
    rows = vorl.parse("01" + item + "01" + item + ";")
    assert rows == [[item, item]]
    assert rows_problem(rows) is None


def test_many_rows_and_items():
    items = ["", "a", "ab", "é", "éa", "Ā", "Āé", "z" * 300, "é" * 300]
    expected = [items[k:] for k in range(len(items) + 1)]
    rows = vorl.parse(encode(expected))
    assert rows == expected
    assert rows_problem(rows) is None


@pytest.mark.parametrize("count", [1, 2, 3, 4, 5, 8, 9, 16, 17, 25, 63, 64, 65, 66, 100, 129, 1000, 4097])
def test_list_sizes_match_lists_grown_by_appends(count):
    for text, expected in [("01a" * count + ";", [["a"] * count]),
                           (";" * count, [[] for _ in range(count)]),
                           (("00" * count + ";") * 3, [[""] * count] * 3)]:
        rows = vorl.parse(text)
        assert rows == expected
        assert rows_problem(rows) is None


@pytest.mark.parametrize("count", [3, 40, 4000])
def test_positions_count_two_units_per_astral_character(count):
    # count items of one astral character each, then a bad H digit
    text = ("02" + E) * count + "x;"
    with pytest.raises(SyntaxError) as info:
        vorl.parse(text)
    assert_syntax_error(info.value, f"Unexpected token 'x' at position {4 * count}")
    rows = vorl.parse(text[:-2] + ";")
    assert rows == [[E] * count]
    assert rows_problem(rows) is None


def test_straddle_far_into_the_text():
    text = "1" + "99" + "a" * 98 + E + E * 500 + ";"
    with pytest.raises(SyntaxError) as info:
        vorl.parse(text)
    assert_syntax_error(info.value, "Unexpected token '\ude00' at position 102")
