"""Real tables for the benchmarks, built from data that Debian packages ship under /usr/share.

Each table is what a program would make of files people actually exchange: Unicode's own
character data and CLDR locale data in about 150 languages, ISO code lists with their
translations, word lists, the licence texts of the installed packages. Nothing here is
generated, so the tables have the mixes real data has: a few emoji or rare-script characters
that make a whole text storage width 4, scripts mixed in one table, many empty items, long
items, strings scattered through memory in the order their source was read.

The packages (unicode-data, unicode-cldr-core, iso-codes, wamerican, wfrench, wngerman) are
installed in the dev root with the other tools. A table whose files are missing is left out;
`available()` says which can be built.

    python3.15 bench/realdata.py            # a summary of every table
"""
from __future__ import annotations

import bz2
import gettext
import glob
import json
import os
import sys
import xml.etree.ElementTree as ET

UNICODE = "/usr/share/unicode"
CLDR = os.path.join(UNICODE, "cldr", "common")
ISO_JSON = "/usr/share/iso-codes/json"
DICT = "/usr/share/dict"
DOC = "/usr/share/doc"
LOCALE = "/usr/share/locale"

CJK_LOCALES = ("ja", "ko", "yue", "yue_Hans", "zh", "zh_Hant", "zh_Hant_HK")


def _is_surrogate(cp):
    return 0xD800 <= cp <= 0xDFFF


def unicode_data(limit):
    """UnicodeData.txt with the character itself in front: mostly ASCII, many empty items
    (most of the 15 fields are empty for most characters), width 4 through the characters
    above U+FFFF."""
    rows = []
    with open(os.path.join(UNICODE, "UnicodeData.txt"), encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            cp = int(fields[0], 16)
            rows.append([("" if _is_surrogate(cp) else chr(cp)), *fields])
            if len(rows) >= limit:
                break
    return rows


def _leaf_paths(element, parent, out, locale):
    children = list(element)
    if not children:
        text = (element.text or "").strip()
        if text:
            attrs = " ".join(f"{k}={v}" for k, v in sorted(element.attrib.items()))
            out.append([locale, f"{parent}/{element.tag}", attrs, text])
        return
    for child in children:
        if isinstance(child.tag, str):
            _leaf_paths(child, element.tag, out, locale)


def cldr_locales(limit):
    """Every leaf of CLDR's locale data (common/main): locale, the leaf's element and its
    parent's, attributes and text. The paths are ASCII; the texts are in every script CLDR covers, a few above
    U+FFFF (Adlam, Osage, Chakma digits ...), so the table is width 4."""
    rows = []
    for path in sorted(glob.glob(os.path.join(CLDR, "main", "*.xml"))):
        locale = os.path.splitext(os.path.basename(path))[0]
        root = ET.parse(path).getroot()
        _leaf_paths(root, "", rows, locale)
        if len(rows) >= limit:
            break
    return rows


def _annotations(limit, locales=None, folders=("annotations",)):
    rows = []
    for folder in folders:
        for path in sorted(glob.glob(os.path.join(CLDR, folder, "*.xml"))):
            locale = os.path.splitext(os.path.basename(path))[0]
            if locales is not None and locale not in locales:
                continue
            for element in ET.parse(path).getroot().iter("annotation"):
                text = (element.text or "").strip()
                if text and text != "↑↑↑":
                    rows.append([locale, element.get("cp", ""), element.get("type", "keywords"), text])
            if len(rows) >= limit:
                return rows
    return rows


def cldr_annotations(limit):
    """CLDR's emoji and symbol annotations in every language: locale, the emoji, the kind
    and the keywords or spoken name. Multilingual text, one emoji a row."""
    return _annotations(limit)


def cldr_annotations_cjk(limit):
    """The annotations of the Chinese, Japanese, Korean and Cantonese locales: text mostly
    CJK (two bytes a character), with one emoji a row."""
    return _annotations(limit, set(CJK_LOCALES), ("annotations", "annotationsDerived"))


def unihan_radicals(limit):
    """CJK ideographs grouped by radical and stroke count (Unihan's kRSUnicode): rows of
    characters, most of them above U+FFFF (the extensions B to J), each counting two
    UTF-16 units."""
    groups = {}
    with bz2.open(os.path.join(UNICODE, "Unihan_IRGSources.txt.bz2"), "rt", encoding="utf-8") as f:
        for line in f:
            if line.startswith("U+"):
                code, field, value = line.rstrip("\n").split("\t", 2)
                if field == "kRSUnicode":
                    key = value.split()[0]
                    groups.setdefault(key, []).append(chr(int(code[2:], 16)))
    return [[key, *chars] for key, chars in groups.items()][:limit]


def words(limit):
    """English, French and German word lists: rows of ten words, Latin-1 text (width 1)."""
    rows = []
    for name in ("american-english", "french", "ngerman"):
        with open(os.path.join(DICT, name), encoding="utf-8") as f:
            batch = [name]
            for line in f:
                batch.append(line.rstrip("\n"))
                if len(batch) == 11:
                    rows.append(batch)
                    batch = [name]
            if len(batch) > 1:
                rows.append(batch)
    return rows[:limit]


def copyright_texts(limit):
    """The licence and copyright texts of the installed packages, one row a file and one
    item a paragraph: long items (hundreds to thousands of characters), mostly ASCII with
    authors' names in many scripts."""
    rows = []
    for path in sorted(glob.glob(os.path.join(DOC, "*", "copyright"))):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        paragraphs = [p for p in text.split("\n\n") if p.strip()]
        rows.append([os.path.basename(os.path.dirname(path)), *paragraphs])
    for path in sorted(glob.glob("/usr/share/common-licenses/*")):
        if os.path.isfile(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                rows.append([os.path.basename(path), *[p for p in f.read().split("\n\n") if p.strip()]])
    return rows[:limit]


def iso_codes(limit):
    """ISO 3166 countries and subdivisions, ISO 639 languages, ISO 4217 currencies and
    ISO 15924 scripts, each name with its translation into every language iso-codes ships
    (gettext catalogues): code, English name, language, translated name."""
    rows = []
    for standard, key in (("3166-1", "3166-1"), ("3166-2", "3166-2"), ("639-3", "639-3"),
                          ("4217", "4217"), ("15924", "15924")):
        path = os.path.join(ISO_JSON, f"iso_{standard}.json")
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8") as f:
            entries = json.load(f)[key]
        catalogues = []
        for mo in sorted(glob.glob(os.path.join(LOCALE, "*", "LC_MESSAGES", f"iso_{standard}.mo"))):
            with open(mo, "rb") as f:
                catalogues.append((mo.split(os.sep)[-3], gettext.GNUTranslations(f)))
        for entry in entries:
            code = entry.get("alpha_2") or entry.get("alpha_3") or entry.get("code", "")
            name = entry.get("name", "")
            for language, catalogue in catalogues:
                translated = catalogue.gettext(name)
                if translated != name:
                    rows.append([standard, code, name, language, translated])
        if len(rows) >= limit:
            break
    return rows[:limit]


# name -> (builder, what it stands for); the order of the tables in every report.
TABLES = {
    "unicode-data": (unicode_data, "mostly ASCII, many empty items, width 4 by a few characters"),
    "cldr-locales": (cldr_locales, "CLDR locale data, 150+ languages, ASCII paths"),
    "cldr-annotations": (cldr_annotations, "CLDR emoji keywords, 150+ languages"),
    "cldr-cjk": (cldr_annotations_cjk, "CJK-heavy text, one emoji a row"),
    "unihan": (unihan_radicals, "dominated by characters above U+FFFF"),
    "iso-codes": (iso_codes, "ISO code lists with their translations"),
    "copyright": (copyright_texts, "long items: licence paragraphs"),
    "words": (words, "en/fr/de word lists, Latin-1, width 1"),
}

# The files each table needs: a table whose files are all missing is left out.
_NEEDS = {
    "unicode-data": [os.path.join(UNICODE, "UnicodeData.txt")],
    "cldr-locales": [os.path.join(CLDR, "main", "root.xml")],
    "cldr-annotations": [os.path.join(CLDR, "annotations", "en.xml")],
    "cldr-cjk": [os.path.join(CLDR, "annotations", "ja.xml")],
    "unihan": [os.path.join(UNICODE, "Unihan_IRGSources.txt.bz2")],
    "iso-codes": [os.path.join(ISO_JSON, "iso_3166-1.json")],
    "copyright": ["/usr/share/common-licenses/GPL-3"],
    "words": [os.path.join(DICT, n) for n in ("american-english", "french", "ngerman")],
}


def available():
    """The names of the tables whose source files are on this machine."""
    return [name for name in TABLES if all(os.path.exists(p) for p in _NEEDS[name])]


def build(name, limit=sys.maxsize):
    """The table `name` as a list of lists of str; with `limit`, about its first `limit`
    rows (a quick run reads less of the sources)."""
    return TABLES[name][0](limit)


def describe(name, rows):
    """Items, UTF-8 size of the VORL text, storage width of the text."""
    import vorl

    text = vorl.stringify(rows)
    width = 4 if max(text, default="\0") > "\uffff" else 2 if max(text, default="\0") > "\xff" else 1
    return {
        "rows": len(rows),
        "items": sum(len(r) for r in rows),
        "utf8_mb": len(text.encode("utf-8", "surrogatepass")) / 1e6,
        "width": width,
        "what": TABLES[name][1],
    }


if __name__ == "__main__":
    import time

    missing = [n for n in TABLES if n not in available()]
    if missing:
        print("missing data for:", ", ".join(missing), file=sys.stderr)
    print(f"{'table':18} {'rows':>9} {'items':>10} {'UTF-8 MB':>9} {'width':>5} {'build s':>8}  what")
    for name in available():
        start = time.perf_counter()
        rows = build(name)
        took = time.perf_counter() - start
        d = describe(name, rows)
        print(f"{name:18} {d['rows']:9,} {d['items']:10,} {d['utf8_mb']:9.1f} {d['width']:5} {took:8.1f}  {d['what']}")
