"""The `vorl` command as installed from the wheel, run as a subprocess on real files: check,
the conversions to and from JSON and CSV, show and stats; encodings, lone surrogates,
standard input and output, failures that leave existing files alone, progress on a terminal.
Slow: uses the session's installed wheel (deselect with -m "not slow")."""
import csv
import hashlib
import itertools
import json
import os
import pty
import stat
import subprocess
import sys
import threading
import tomllib
import unicodedata

import pytest

import vorl
from installed import ROOT, environment

pytestmark = pytest.mark.slow

VERSION = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]["version"]

# Items of every storage width, VORL's own characters, CSV's and JSON's, control characters.
ROWS = [["id", "name", "note"], ["1", "Zoë", "a;b"], ["2", "李小龍", 'say "hi", then\r\nleave'],
        ["3", "🦊 fox", "tab\there\x00"], [], [""], ["0123456789" * 3, "\\", "é\u2028x"]]
LONE = [["ok", "half \ud800 here"], ["\udfff"]]


class Ran:
    def __init__(self, done):
        self.code, self.raw, self.err = done.returncode, done.stdout, done.stderr.decode("utf-8")

    @property
    def out(self):
        return self.raw.decode("utf-8")


@pytest.fixture(scope="session")
def vorl_command(venv):
    return venv.parent / "vorl"


@pytest.fixture
def cli(vorl_command, tmp_path):
    """Runs `vorl ARGS` in tmp_path; `stdin` is bytes."""
    def run(*args, stdin=b"", stderr=subprocess.PIPE):
        done = subprocess.run([str(vorl_command), *map(str, args)], input=stdin, cwd=tmp_path,
                              env=environment(), capture_output=stderr is subprocess.PIPE,
                              stderr=None if stderr is subprocess.PIPE else stderr, timeout=300)
        if done.stderr is None:
            done.stderr = b""
        return Ran(done)
    return run


def write(path, text, encoding="utf-8"):
    path.write_bytes(text.encode(encoding, "surrogatepass" if encoding.startswith("utf-16") else "strict"))
    return path


def one_line_failure(ran):
    """A failure: status 2 and one line on standard error, no traceback."""
    assert ran.code == 2, ran.err
    assert ran.err.count("\n") == 1 and "Traceback" not in ran.err, ran.err
    return ran.err


def entries(folder):
    return sorted(os.listdir(folder))


# ---- the command as installed ---------------------------------------------------------------

def test_installed_command_and_module_run(cli, venv, tmp_path):
    assert cli("--version").out == f"vorl {VERSION}\n"
    done = subprocess.run([str(venv), "-m", "vorl_cli", "--version"], env=environment(),
                          cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, f"vorl {VERSION}\n")


def test_no_command_is_a_usage_error(cli):
    ran = cli()
    assert ran.code == 2 and "usage: vorl" in ran.err


# ---- check ----------------------------------------------------------------------------------

def test_check_passes_documents(cli, tmp_path):
    write(tmp_path / "a.vorl", vorl.stringify(ROWS))
    write(tmp_path / "b.vorl", ";")
    ran = cli("check", "a.vorl", "b.vorl")
    assert ran.code == 0
    assert ran.out == f"a.vorl: ok (7 rows, {sum(map(len, ROWS))} items)\nb.vorl: ok (1 row, 0 items)\n"


# text, what the first line says after the file name, the caret's line of the excerpt, a hint
BROKEN = [
    ("05hello;x", "row 1, item 0: unexpected token 'x' at UTF-16 position 8",
     "    05hello;x\n            ^", None),
    ("05hello;02ab;\n", "row 2, item 0: unexpected token '\\n' at UTF-16 position 13",
     "    05hello;02ab;\\n\n                 ^", "line break"),
    ("\ufeff05hello;", "row 0, item 0: unexpected token '\\ufeff' at UTF-16 position 0",
     "    \\ufeff05hello;\n    ^", "utf-8-sig"),
    ("02ab;01a", "row 1, item 1: unexpected end of input: the text ends before the row's ';'",
     "    02ab;01a\n            ^", None),
    ("02ab;05ab", "row 1, item 0: unexpected end of input: the text ends inside the item",
     "    02ab;05ab\n             ^", None),
    ("", "row 0, item 0: unexpected end of input: the text is empty (a document has at least one row)",
     "    \n    ^", None),
    ("02😀;01😀;", "row 1, item 0: unexpected token '\\ude00' at UTF-16 position 8 (character 6)",
     "    02😀;01😀;\n           ^", "U+1F600"),
    ("03a\x00b;\x07;", "row 1, item 0: unexpected token '\\x07' at UTF-16 position 6",
     "    03a\\x00b;\\x07;\n             ^", None),
    ("0a;", "row 0, item 0: unexpected token 'a' at UTF-16 position 1", "    0a;\n     ^", None),
]


@pytest.mark.parametrize("text, says, excerpt, hint", BROKEN, ids=[ascii(b[0]) for b in BROKEN])
def test_check_names_row_item_position_and_shows_the_place(cli, tmp_path, text, says, excerpt, hint):
    write(tmp_path / "bad.vorl", text)
    ran = cli("check", "bad.vorl")
    assert ran.code == 1 and ran.err == ""
    lines = ran.out.splitlines()
    assert lines[0] == "bad.vorl: " + says
    assert "\n".join(lines[1:3]) == excerpt
    hints = [line for line in lines[3:] if line.startswith("  hint: ")]
    assert len(lines) == 3 + len(hints)
    assert (hint is None) == (not hints) and (hint is None or hint in hints[0])
    # The module's own message holds the same position.
    if "token" in says:
        with pytest.raises(SyntaxError) as caught:
            vorl.parse(text)
        assert caught.value.args[0].endswith(f"at position {says.split('position ')[1].split()[0]}")


def test_check_shows_lone_surrogates_escaped(cli, tmp_path):
    write(tmp_path / "bad.vorl", "01\ud800;\udc00;", "utf-16")
    ran = cli("check", "--encoding", "utf-16", "bad.vorl")
    assert ran.code == 1
    assert ran.out.splitlines()[:3] == [
        "bad.vorl: row 1, item 0: unexpected token '\\udc00' at UTF-16 position 4",
        "    01\\ud800;\\udc00;", "             ^"]
    assert ran.out.isascii()


def test_check_goes_on_after_a_bad_file_and_reports_the_worst(cli, tmp_path):
    write(tmp_path / "good.vorl", "01a;")
    write(tmp_path / "bad.vorl", "01a")
    (tmp_path / "latin1.vorl").write_bytes(b"03\xe9t\xe9;")
    ran = cli("check", "good.vorl", "bad.vorl", "good.vorl")
    assert ran.code == 1
    assert [line.split(":")[0] for line in ran.out.splitlines() if not line.startswith(" ")] == [
        "good.vorl", "bad.vorl", "good.vorl"]
    ran = cli("check", "good.vorl", "missing.vorl", "latin1.vorl", "bad.vorl")
    assert ran.code == 2
    assert ran.err.splitlines() == [
        "vorl check: cannot read missing.vorl: No such file or directory",
        "vorl check: latin1.vorl: not valid utf-8 at byte 2: invalid continuation byte; "
        "name the file's encoding with --encoding"]
    assert ran.out.startswith("good.vorl: ok") and "bad.vorl: row 0, item 1" in ran.out
    assert cli("check", "--encoding", "latin-1", "latin1.vorl").code == 0


def test_check_reads_standard_input(cli):
    assert cli("check", "-", stdin=b"01a;").out == cli("check", stdin=b"01a;").out == "<stdin>: ok (1 row, 1 item)\n"
    assert cli("check", "-", stdin=b"01a").out.startswith("<stdin>: row 0, item 1: ")


def test_surrogates_in_would_be_utf8_are_named(cli, tmp_path):
    (tmp_path / "wtf8.vorl").write_bytes("01\ud800;".encode("utf-8", "surrogatepass"))
    err = one_line_failure(cli("show", "wtf8.vorl"))
    assert "not valid utf-8 at byte 2" in err and "lone surrogate" in err and "UTF-16" in err


# ---- conversions ----------------------------------------------------------------------------

def test_json_both_ways(cli, tmp_path):
    write(tmp_path / "t.vorl", vorl.stringify(ROWS))
    assert cli("to-json", "t.vorl", "-o", "t.json").code == 0
    assert json.loads((tmp_path / "t.json").read_text(encoding="utf-8")) == ROWS
    assert cli("from-json", "t.json", "-o", "back.vorl").code == 0
    assert (tmp_path / "back.vorl").read_bytes() == (tmp_path / "t.vorl").read_bytes()


def test_csv_both_ways(cli, tmp_path):
    write(tmp_path / "t.vorl", vorl.stringify(ROWS))
    assert cli("to-csv", "t.vorl", "-o", "t.csv").code == 0
    with open(tmp_path / "t.csv", encoding="utf-8", newline="") as file:
        assert list(csv.reader(file)) == ROWS
    assert cli("from-csv", "t.csv", "-o", "back.vorl").code == 0
    assert (tmp_path / "back.vorl").read_bytes() == (tmp_path / "t.vorl").read_bytes()


def test_csv_delimiter_and_pipes(cli):
    rows = [["a", "b;c"], ["", "d"]]
    out = cli("to-csv", "--delimiter", ";", stdin=vorl.stringify(rows).encode()).out
    assert out == 'a;"b;c"\r\n;d\r\n'
    assert cli("from-csv", "--delimiter", ";", "-", "-o", "-", stdin=out.encode()).out == vorl.stringify(rows)


def test_json_reads_and_writes_utf16_and_keeps_lone_surrogates(cli, tmp_path):
    write(tmp_path / "lone.vorl", vorl.stringify(LONE), "utf-16-le")
    ran = cli("to-json", "--encoding", "utf-16-le", "--output-encoding", "utf-8", "lone.vorl")
    assert ran.code == 0
    assert "\\ud800" in ran.out and "\\udfff" in ran.out
    assert json.loads(ran.out) == LONE
    refused = cli("from-json", "--output-encoding", "utf-16", stdin=ran.raw)
    assert "writes a byte order mark" in one_line_failure(refused)
    ran = cli("from-json", "--output-encoding", "utf-16-le", "-o", "again.vorl", stdin=ran.raw)
    assert ran.code == 0
    assert (tmp_path / "again.vorl").read_bytes() == (tmp_path / "lone.vorl").read_bytes()
    assert (tmp_path / "again.vorl").read_bytes().decode("utf-16-le", "surrogatepass") == vorl.stringify(LONE)


@pytest.mark.parametrize("command, source", [("from-json", json.dumps(LONE)), ("to-csv", vorl.stringify(LONE))])
def test_a_lone_surrogate_utf8_cannot_carry_is_an_error_naming_its_place(cli, tmp_path, command, source):
    encoding = "utf-8" if command == "from-json" else "utf-16"
    write(tmp_path / "in", source, encoding)
    (tmp_path / "out").write_bytes(b"old")
    err = one_line_failure(cli(command, "--encoding", encoding, "--output-encoding", "utf-8", "in", "-o", "out"))
    assert "row 0, item 1 holds a lone surrogate (U+D800), which utf-8 cannot carry" in err
    assert "utf-16" in err
    assert (tmp_path / "out").read_bytes() == b"old"
    assert entries(tmp_path) == ["in", "out"]


def test_a_character_latin1_cannot_carry_names_its_place(cli, tmp_path):
    write(tmp_path / "t.vorl", vorl.stringify(ROWS))
    err = one_line_failure(cli("to-json", "--output-encoding", "latin-1", "t.vorl", "-o", "t.json"))
    assert "row 2, item 1 holds '李' (U+674E), which latin-1 cannot carry" in err
    assert entries(tmp_path) == ["t.vorl"]


WRONG_JSON = [
    ("{}", "the JSON is an object, not an array of arrays of strings"),
    ('["a"]', "row 0 is a string, not an array of strings"),
    ('[["a"], ["b", 1]]', "row 1, item 1 is a number, not a string"),
    ('[["a", null]]', "row 0, item 1 is null, not a string"),
    ('[[true]]', "row 0, item 0 is true, not a string"),
    ('[[["a"]]]', "row 0, item 0 is an array, not a string"),
    ("[[]", "not JSON: Expecting"),
    ("[]", "no rows, and a VORL document holds at least one"),
    ('[["a"],\n ["b"],]', "not JSON: Illegal trailing comma before end of array: line 2 column 7 (char 14)"),
    ('[["a"]\n ["b"]]', "not JSON: Expecting ',' delimiter: line 2 column 2 (char 8)"),
    ('[["a"]] []', "not JSON: Extra data: line 1 column 9 (char 8)"),
    ("[" * 100000 + "]" * 100000, "nested too deeply"),
]


@pytest.mark.parametrize("source, says", WRONG_JSON, ids=[w[0][:12] for w in WRONG_JSON])
def test_json_that_is_not_rows_of_strings_leaves_the_output_alone(cli, tmp_path, source, says):
    write(tmp_path / "in.json", source)
    (tmp_path / "out.vorl").write_bytes(b"01a;")
    err = one_line_failure(cli("from-json", "in.json", "-o", "out.vorl"))
    assert err.startswith("vorl from-json: in.json: ") and says in err
    assert (tmp_path / "out.vorl").read_bytes() == b"01a;"
    assert entries(tmp_path) == ["in.json", "out.vorl"]


# Inputs read a buffer at a time: a CR LF, a \u escape, a surrogate pair's escapes and a
# UTF-8 character across the first buffer's end, and a failure past it.
MIB = 1 << 20
ACROSS_BUFFERS = [  # (command, input, its rows or what the failure says)
    ("from-csv", "x" * (MIB - 1) + "\r\né,b\r\n", [["x" * (MIB - 1)], ["é", "b"]]),
    ("from-json", '[["' + "x" * (MIB - 6) + '\\u00e9", "\\ud83d\\ude00"], ["é"]]',
     [["x" * (MIB - 6) + "é", "😀"], ["é"]]),
    ("from-json", '[["' + "x" * MIB + '"],\n 1]', "row 1 is a number"),
    ("from-json", '[["' + "x" * MIB + '"],\n ]', f"trailing comma before end of array: line 1 column {MIB + 6}"),
    ("from-csv", "x" * (MIB + 4) + "\udcff", f"not valid utf-8 at byte {MIB + 4}: invalid start byte"),
]


@pytest.mark.parametrize("command, source, want", ACROSS_BUFFERS, ids=range(len(ACROSS_BUFFERS)))
def test_input_across_buffers(cli, tmp_path, command, source, want):
    (tmp_path / "in").write_bytes(source.encode("utf-8", "surrogateescape"))
    ran = cli(command, "in", "-o", "-")
    if isinstance(want, str):
        assert want in one_line_failure(ran)
    else:
        assert ran.out == vorl.stringify(want)


@pytest.mark.parametrize("args, says", [
    (["to-json", "missing.vorl"], "vorl to-json: cannot read missing.vorl: No such file or directory"),
    (["to-json", "--encoding", "nope", "t.vorl"], "vorl to-json: --encoding nope: unknown encoding"),
    (["to-json", "--encoding", "rot13", "t.vorl"], "vorl to-json: --encoding rot13: not a text encoding"),
    (["to-csv", "bad.vorl", "-o", "out"], "vorl to-csv: bad.vorl: row 0, item 1: unexpected end of input"),
    (["from-csv", "quote.csv", "-o", "out"], "vorl from-csv: quote.csv: not CSV: line 1: "),
    (["to-json", "t.vorl", "-o", "folder"], "vorl to-json: cannot write folder: Is a directory"),
    (["to-json", "t.vorl", "-o", "nowhere/out"], "vorl to-json: cannot write nowhere/out: No such file or directory"),
    (["to-json", "t.vorl", "-o", "/dev/full"], "vorl to-json: cannot write /dev/full: No space left on device"),
])
def test_wrong_input_is_one_line_and_status_2(cli, tmp_path, args, says):
    write(tmp_path / "t.vorl", "01a;")
    write(tmp_path / "bad.vorl", "01a")
    write(tmp_path / "quote.csv", 'a,"b"c\r\n')
    (tmp_path / "folder").mkdir()
    before = entries(tmp_path)
    assert one_line_failure(cli(*args)).startswith(says)
    assert entries(tmp_path) == before


def test_an_existing_output_is_replaced_with_its_permissions(cli, tmp_path):
    write(tmp_path / "t.vorl", "01a;")
    out = tmp_path / "out.json"
    out.write_text("old")
    out.chmod(0o640)
    assert cli("to-json", "t.vorl", "-o", "out.json").code == 0
    assert out.read_text() == '[["a"]]\n'
    assert stat.S_IMODE(out.stat().st_mode) == 0o640
    assert entries(tmp_path) == ["out.json", "t.vorl"]
    assert cli("to-json", "t.vorl", "-o", "new.json").code == 0
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE((tmp_path / "new.json").stat().st_mode) == 0o666 & ~umask


def test_output_through_a_link_replaces_the_linked_file(cli, tmp_path):
    write(tmp_path / "t.vorl", "01a;")
    (tmp_path / "real.json").write_text("old")
    (tmp_path / "link.json").symlink_to("real.json")
    assert cli("to-json", "t.vorl", "-o", "link.json").code == 0
    assert (tmp_path / "link.json").is_symlink()
    assert (tmp_path / "real.json").read_text() == '[["a"]]\n'


# ---- show and stats -------------------------------------------------------------------------

def columns(text):
    return sum(0 if unicodedata.combining(c) else 2 if unicodedata.east_asian_width(c) in "WF" else 1
               for c in text)


def cell_starts(line):
    """Columns where the cells of a table line start (cells are apart by two spaces or more)."""
    starts, col, prev = [], 0, "  "
    for ch in line:
        if ch != " " and prev.endswith("  "):
            starts.append(col)
        prev = (prev + ch)[-2:]
        col += columns(ch)
    return starts


def test_show_aligns_rows_and_cuts_long_items(cli, tmp_path):
    rows = [["name", "city"], ["Zoë", "Zürich"], ["李小龍", "香港"], ["x" * 50, "🦊"], []]
    write(tmp_path / "t.vorl", vorl.stringify(rows))
    lines = cli("show", "--width", "12", "t.vorl").out.splitlines()
    assert len(lines) == 1 + len(rows)
    header = cell_starts(lines[0])
    assert len(header) == 4
    for line, row in zip(lines[1:], rows):
        assert cell_starts(line)[2:] == header[2:2 + len(row)]
    assert lines[4].split()[2:] == ["x" * 11 + "…", "🦊"]
    assert lines[5].split() == ["4", "0"]


def test_show_limits_rows_and_escapes(cli, tmp_path):
    rows = [[f"r{n}", "tab\there\x00"] for n in range(30)]
    write(tmp_path / "t.vorl", vorl.stringify(rows))
    lines = cli("show", "--rows", "5", "t.vorl").out.splitlines()
    assert len(lines) == 7
    assert lines[1].split() == ["0", "2", "r0", "tab\\there\\x00"]
    assert lines[-1] == "... more rows follow (--rows N shows more)"
    assert len(cli("show", "t.vorl").out.splitlines()) == 22


def test_stats_counts(cli, tmp_path):
    write(tmp_path / "t.vorl", vorl.stringify(ROWS + LONE), "utf-16")
    ran = cli("stats", "--encoding", "utf-16", "t.vorl")
    facts = {name.strip(): value.strip() for name, value in
             (line.split("  ", 1) for line in ran.out.splitlines())}
    rows = ROWS + LONE
    items = [item for row in rows for item in row]
    units = [len(item.encode("utf-16-le", "surrogatepass")) // 2 for item in items]
    text = vorl.stringify(rows)
    widths = [1 if max(item, default="a") < "\u0100" else 2 if max(item) < "\U00010000" else 4
              for item in items]
    longest = units.index(max(units))
    place = [(r, i) for r, row in enumerate(rows) for i in range(len(row))][longest]
    assert facts == {
        "rows": str(len(rows)),
        "items": str(len(items)),
        "items per row": f"{min(map(len, rows))} to {max(map(len, rows))}",
        "empty rows": "1",
        "empty items": "1",
        "longest item": f"{max(units)} UTF-16 units (row {place[0]}, item {place[1]})",
        "storage widths": f"{widths.count(1)} with 1 byte a character, {widths.count(2)} with 2 bytes "
                          f"a character, {widths.count(4)} with 4 bytes a character",
        "UTF-16 units": f"{sum(units)} in items, {len(text.encode('utf-16-le', 'surrogatepass')) // 2} in the text",
        "characters": f"{sum(map(len, items))} in items, {len(text)} in the text",
        "SHA-256": hashlib.sha256(text.encode("utf-16-le", "surrogatepass")).hexdigest()
        + " (of vorl.stringify(rows) in UTF-16LE)",
    }
    # Tallied a batch at a time: where the batches end changes nothing.
    sys.path.append(str(ROOT))
    from vorl_cli.summary import statistics  # noqa: PLC0415
    assert all(dict(statistics(itertools.batched(rows, n, strict=False))) == facts for n in (1, 2, 3))


# ---- large files, progress, pipes -----------------------------------------------------------

@pytest.fixture(scope="module")
def large_file(tmp_path_factory):
    """About 20 MB of VORL: past the size where progress shows."""
    rows = [[f"row {n}", "Zoë;李", "🦊" * (n % 7), "x" * (n % 60)] for n in range(300_000)]
    path = tmp_path_factory.mktemp("large") / "large.vorl"
    path.write_text(vorl.stringify(rows), encoding="utf-8", newline="")
    assert path.stat().st_size > 16 << 20
    return path, rows


def run_with_terminal_stderr(vorl_command, *args, cwd):
    """Runs the command with standard error on a pseudo-terminal; returns status, stdout, stderr."""
    leader, follower = pty.openpty()
    seen = []
    reader = threading.Thread(target=lambda: seen.extend(iter(lambda: _read(leader), b"")))
    reader.start()
    try:
        done = subprocess.run([str(vorl_command), *map(str, args)], cwd=cwd, env=environment(),
                              stdout=subprocess.PIPE, stderr=follower, timeout=300)
    finally:
        os.close(follower)
        reader.join()
        os.close(leader)
    return done.returncode, done.stdout, b"".join(seen).decode("utf-8")


def _read(fd):
    try:
        return os.read(fd, 65536)
    except OSError:  # the terminal is gone
        return b""


def test_large_file_converts_with_progress_only_on_a_terminal(vorl_command, cli, large_file, tmp_path):
    path, rows = large_file
    code, out, err = run_with_terminal_stderr(vorl_command, "to-json", path, "-o", "big.json", cwd=tmp_path)
    assert (code, out) == (0, b"")
    # Rows are written as they are read: the reading's progress is the conversion's.
    assert f"vorl: reading {path} 100%" in err
    assert json.loads((tmp_path / "big.json").read_text(encoding="utf-8")) == rows
    ran = cli("from-json", "big.json", "-o", "back.vorl")
    assert (ran.code, ran.err) == (0, "")
    assert (tmp_path / "back.vorl").read_bytes() == path.read_bytes()
    ran = cli("check", path)
    assert (ran.code, ran.err) == (0, "")


def test_large_file_error_is_placed(cli, large_file, tmp_path):
    path, rows = large_file
    text = path.read_text(encoding="utf-8")
    broken = tmp_path / "broken.vorl"
    at = len(vorl.stringify(rows[:200_000])) + len(vorl.stringify([rows[200_000][:2]])) - 1
    broken.write_text(text[:at] + "z" + text[at + 1:], encoding="utf-8", newline="")
    ran = cli("check", "broken.vorl")
    assert ran.code == 1
    assert ran.out.splitlines()[0].startswith("broken.vorl: row 200000, item 2: unexpected token 'z'")


def test_a_reader_that_goes_away_is_no_traceback(vorl_command, large_file, tmp_path):
    path, _ = large_file
    process = subprocess.Popen([str(vorl_command), "to-json", path], cwd=tmp_path, env=environment(),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    process.stdout.read(100)
    process.stdout.close()
    err = process.stderr.read()
    assert process.wait(timeout=300) != 0
    assert b"Traceback" not in err
