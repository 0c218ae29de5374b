#!/usr/bin/python3
"""Writes the pinyin initial table of CWord2Pyjc: one upper-case letter for
each code point U+4E00..U+9FA5, taken from the Unicode Han database that
Debian's unicode-data package ships.

Usage: /usr/bin/python3 tools/pinyin/gen_pinyin_table.py [--check] [OUTPUT]

The output is fully determined by the input files, so a second run gives the
same bytes. With --check nothing is written; the script fails when OUTPUT
differs from what it would write.
"""

import bz2
import os
import sys
import unicodedata

FIRST, LAST = 0x4E00, 0x9FA5
UNIHAN_DIR = "/usr/share/unicode"
DEFAULT_OUTPUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                              "VeskSqlWebInterfaceEX", "word2pyjc_table.inc")
LETTERS_PER_LINE = 100

# Reading fields in the order they are trusted. kMandarin puts the customary
# reading first (the mainland one where it has two); kHanyuPinlu orders by
# observed frequency; the dictionaries come last.
READING_FIELDS = ("kMandarin", "kHanyuPinlu", "kXHC1983", "kTGHZ2013", "kHanyuPinyin")
VARIANT_FIELDS = ("kSimplifiedVariant", "kTraditionalVariant", "kZVariant",
                  "kSemanticVariant", "kSpecializedSemanticVariant")

# Characters whose letter is fixed whatever the data says: a character with
# several readings gets this one letter in every word.
FIXED = {
    0x884C: "H",  # 行 hang or xing
    0x957F: "Z",  # 长 zhang, also where it is read chang
    0x91CD: "Z",  # 重 zhong, also where it is read chong
}

# Entries the table must hold; the script refuses to write a table without them.
EXPECTED = {
    0x4E00: "Y", 0x4E01: "D", 0x4E03: "Q", 0x4E2D: "Z", 0x56FD: "G",
    0x6C49: "H", 0x5B57: "Z", 0x884C: "H", 0x957F: "Z", 0x91CD: "Z",
    0x9FA5: "Y",
}

# The few characters with no Mandarin reading in any field, nor a variant
# with one. Most are unit compounds, read as the syllables of the unit they
# write; 烪 and 瓼 take the reading of their phonetic part, which kCantonese
# confirms; 桛 takes the Mandarin counterpart of its kCantonese reading.
FALLBACK = {
    0x5159: "shíkè",   # 兙 decagram, 十克
    0x5161: "bǎikè",   # 兡 hectogram, 百克
    0x55E7: "jiālún",  # 嗧 gallon, 加仑
    0x685B: "lòng",    # 桛 reel; Cantonese lung6
    0x70EA: "guān",    # 烪 phonetic 关; Cantonese gwaan1
    0x74E7: "shíwǎ",   # 瓧 decagram, 十瓦
    0x74F0: "fēnwǎ",   # 瓰 decigram, 分瓦
    0x74F1: "máowǎ",   # 瓱 milligram, 毛瓦
    0x74FC: "lǐ",      # 瓼 phonetic 里; Cantonese lei5
    0x7505: "líwǎ",    # 甅 centigram, 厘瓦
}


def read_unihan(name):
    """Yields (code point, field, value) of one Unihan file."""
    path = os.path.join(UNIHAN_DIR, name)
    with bz2.open(path, "rt", encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            cp, field, value = line.rstrip("\n").split("\t", 2)
            yield int(cp[2:], 16), field, value


def readings_of(field, value):
    """The readings a field lists, in the field's own order."""
    if field == "kMandarin":
        return value.split()
    if field == "kHanyuPinlu":
        # "xíng(2943) háng(218)": most frequent first.
        counted = []
        for token in value.split():
            reading, _, count = token.partition("(")
            counted.append((-int(count.rstrip(")")), len(counted), reading))
        return [reading for _, _, reading in sorted(counted)]
    # Dictionary fields: "0442.080:háng 0443.050:hàng" or "20811.060:háng,xìng".
    result = []
    for token in value.split():
        result.extend(token.split(":", 1)[-1].split(","))
    return result


def initial_of(reading):
    """The upper-case letter a pinyin reading starts with."""
    first = reading[0]
    if first in "üǖǘǚǜ" or first in "vV":
        # A syllable of ü alone is written yu.
        return "Y"
    base = unicodedata.normalize("NFD", first)[0].upper()
    if not ("A" <= base <= "Z") or base in "IUV":
        raise ValueError("reading %r does not start like Mandarin pinyin" % reading)
    return base


def load_readings():
    readings = {}
    for cp, field, value in read_unihan("Unihan_Readings.txt.bz2"):
        if field in READING_FIELDS:
            readings.setdefault(cp, {})[field] = readings_of(field, value)
    return readings


def load_variants():
    variants = {}
    for cp, field, value in read_unihan("Unihan_Variants.txt.bz2"):
        if field in VARIANT_FIELDS:
            targets = [int(tok.split("<", 1)[0][2:], 16) for tok in value.split()]
            variants.setdefault(cp, {})[field] = [t for t in targets if t != cp]
    return variants


def own_reading(readings, cp):
    for field in READING_FIELDS:
        values = readings.get(cp, {}).get(field)
        if values:
            return values[0], field
    return None, None


def choose(readings, variants, cp):
    """(letter, where it came from) for one code point."""
    if cp in FIXED:
        return FIXED[cp], "fixed"
    reading, field = own_reading(readings, cp)
    if reading:
        return initial_of(reading), field
    for field in VARIANT_FIELDS:
        for target in variants.get(cp, {}).get(field, []):
            reading, _ = own_reading(readings, target)
            if reading:
                return initial_of(reading), "variant U+%04X" % target
    if cp in FALLBACK:
        return initial_of(FALLBACK[cp]), "fallback"
    raise ValueError("U+%04X has no reading" % cp)


def build_table():
    readings = load_readings()
    variants = load_variants()
    letters = []
    sources = {}
    used_fallbacks = set()
    for cp in range(FIRST, LAST + 1):
        letter, source = choose(readings, variants, cp)
        letters.append(letter)
        kind = source.split()[0]
        sources[kind] = sources.get(kind, 0) + 1
        if kind == "fallback":
            used_fallbacks.add(cp)
    table = "".join(letters)

    # A fallback that the data now covers must go, so that it never hides a
    # real reading.
    stale = sorted(set(FALLBACK) - used_fallbacks)
    if stale:
        raise ValueError("fallbacks no longer needed: %s" % ", ".join("U+%04X" % cp for cp in stale))

    if len(table) != LAST - FIRST + 1:
        raise ValueError("table has %d letters" % len(table))
    bad = sorted(set(table) - set("ABCDEFGHJKLMNOPQRSTWXYZ"))
    if bad:
        raise ValueError("table holds letters %s" % bad)
    for cp, letter in sorted(EXPECTED.items()):
        if table[cp - FIRST] != letter:
            raise ValueError("U+%04X gives %s, must be %s" % (cp, table[cp - FIRST], letter))
    return table, sources


def render(table):
    lines = [
        "// Generated by tools/pinyin/gen_pinyin_table.py from the Unicode Han database;",
        "// do not edit. One letter per code point, U+4E00 to U+9FA5.",
    ]
    for start in range(0, len(table), LETTERS_PER_LINE):
        lines.append('"%s"' % table[start:start + LETTERS_PER_LINE])
    return "\n".join(lines) + "\n"


def main(argv):
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    output = os.path.normpath(args[0] if args else DEFAULT_OUTPUT)
    table, sources = build_table()
    text = render(table)
    for source, count in sorted(sources.items()):
        print("%-14s %5d" % (source, count), file=sys.stderr)
    if check:
        with open(output, encoding="ascii") as f:
            if f.read() != text:
                print("%s is out of date" % output, file=sys.stderr)
                return 1
        print("%s is up to date" % output, file=sys.stderr)
        return 0
    with open(output, "w", encoding="ascii", newline="\n") as f:
        f.write(text)
    print("wrote %s" % output, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
