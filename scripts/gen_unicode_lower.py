#!/usr/bin/env python3
"""Writes base/src/base/unicode_lower_tables.inc: the full lower-case mappings and the two
properties of the final-sigma rule, as the running Python's str.lower applies them.

    python3 scripts/gen_unicode_lower.py > base/src/base/unicode_lower_tables.inc

The properties are read from str.lower itself, so the tables agree with it exactly:
  "a\u03a3" + c + "a" lowers the sigma to U+03C3 when c is case-ignorable or cased;
  "a\u03a3" + c      lowers it to U+03C3 when c is cased and not case-ignorable.
"""
import sys
import unicodedata

from unicode_tables import write_footer, write_header, write_mapping, write_ranges

SIGMA = "\u03a3"


def ranges(flags):
    out, start = [], None
    for cp, on in enumerate(flags + [False]):
        if on and start is None:
            start = cp
        elif not on and start is not None:
            out.append((start, cp - 1))
            start = None
    return out


def main():
    n = 0x110000
    singles, multis = [], []
    ignorable = [False] * n
    cased = [False] * n
    for cp in range(n):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        c = chr(cp)
        if c != SIGMA:
            low = c.lower()
            if low != c:
                if len(low) == 1:
                    singles.append((cp, ord(low)))
                else:
                    multis.append((cp, [ord(x) for x in low]))
        a = ("a" + SIGMA + c + "a").lower()[1] == "\u03c3"
        b = ("a" + SIGMA + c).lower()[1] == "\u03c3"
        if b:
            cased[cp] = True
        elif a:
            ignorable[cp] = True
    source = "Python %s (Unicode %s)" % (sys.version.split()[0], unicodedata.unidata_version)
    write_header("gen_unicode_lower.py", source)
    write_mapping("LowerSingle", "LowerMulti", singles, multis)
    write_ranges("kCaseIgnorable", ranges(ignorable))
    write_ranges("kCased", ranges(cased))
    write_footer()


if __name__ == "__main__":
    main()
