#!/usr/bin/env python3
"""Writes base/src/base/unicode_upper_tables.inc: the full upper-case mappings, as the running
Python's str.upper applies them (one code point may become up to three).

    python3 scripts/gen_unicode_upper.py > base/src/base/unicode_upper_tables.inc

The mapping is read from str.upper itself, one code point at a time, so the table agrees with
it exactly; upper-casing has no context rules, so per-code-point mapping is the whole mapping.
"""
import sys
import unicodedata

from unicode_tables import write_footer, write_header, write_mapping


def main():
    singles, multis = [], []
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        c = chr(cp)
        up = c.upper()
        # Symbol names are upper-cased once when read and again when read back from printed text.
        assert up.upper() == up, hex(cp)
        if up == c:
            continue
        if len(up) == 1:
            singles.append((cp, ord(up)))
        else:
            multis.append((cp, [ord(x) for x in up]))
    source = "Python %s (Unicode %s)" % (sys.version.split()[0], unicodedata.unidata_version)
    write_header("gen_unicode_upper.py", source)
    write_mapping("UpperSingle", "UpperMulti", singles, multis)
    write_footer()


if __name__ == "__main__":
    main()
