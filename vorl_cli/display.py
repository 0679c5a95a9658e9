"""vorl_cli/display.py: text made printable for a terminal, its width in columns, and cutting."""
import unicodedata

# Escapes for the control characters people recognise; the rest are written as \x, \u, \U.
_NAMED = {"\n": "\\n", "\r": "\\r", "\t": "\\t", "\\": "\\\\"}


def escape(ch):
    """One character as something every terminal and every encoding can show."""
    named = _NAMED.get(ch)
    if named is not None:
        return named
    if ch.isprintable():
        return ch
    code = ord(ch)
    if code < 0x100:
        return f"\\x{code:02x}"
    if code < 0x10000:
        return f"\\u{code:04x}"
    return f"\\U{code:08x}"


def printable(text):
    """`text` with control characters, lone surrogates, other unprintable characters and
    backslashes escaped, so that it prints in any encoding and reads back unambiguously."""
    if text.isascii() and text.isprintable() and "\\" not in text:
        return text
    return "".join(map(escape, text))


def columns(text):
    """How many terminal columns printable text takes: wide East Asian characters two,
    combining marks none."""
    if text.isascii():
        return len(text)
    total = 0
    for ch in text:
        if unicodedata.combining(ch):
            continue
        total += 2 if unicodedata.east_asian_width(ch) in "WF" else 1
    return total


def cut(text, width):
    """Printable text no wider than `width` columns; a cut one ends with '…'."""
    if columns(text) <= width:
        return text
    kept, used = [], 0
    for ch in text:
        need = columns(ch)
        if used + need > width - 1:
            break
        kept.append(ch)
        used += need
    return "".join(kept) + "…"


def excerpt(text, index, before=30, after=30):
    """The characters around text[index], printable, and the column that text[index] (or, at
    the end of the text, the place after the last character) starts at in that line."""
    start = max(0, index - before)
    end = min(len(text), index + 1 + after)
    left = ("…" if start > 0 else "") + printable(text[start:index])
    line = left + printable(text[index:end]) + ("…" if end < len(text) else "")
    return line, columns(left)
