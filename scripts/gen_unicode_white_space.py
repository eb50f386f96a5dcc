#!/usr/bin/env python3
"""Writes base/src/base/unicode_white_space_tables.inc: the code points with the Unicode
White_Space property, read from the Unicode Character Database's PropList.txt (Debian package
unicode-data), as sorted, disjoint ranges.

    python3 scripts/gen_unicode_white_space.py [/usr/share/unicode/PropList.txt] \
        > base/src/base/unicode_white_space_tables.inc

Python's str.isspace is not this property (it also takes U+001C..U+001F), hence the file.
"""
import re
import sys

from unicode_tables import write_footer, write_header, write_ranges


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode/PropList.txt"
    version = None
    ranges = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if version is None:
                m = re.match(r"# PropList-(\d+\.\d+\.\d+)\.txt", line)
                if m:
                    version = m.group(1)
            body = line.split("#", 1)[0].strip()
            if not body:
                continue
            cps, prop = (x.strip() for x in body.split(";"))
            if prop != "White_Space":
                continue
            lo, _, hi = cps.partition("..")
            ranges.append((int(lo, 16), int(hi or lo, 16)))
    ranges.sort()
    assert ranges and all(a[1] < b[0] for a, b in zip(ranges, ranges[1:]))
    write_header("gen_unicode_white_space.py", "PropList.txt (Unicode %s)" % version)
    write_ranges("kWhiteSpace", ranges)
    write_footer()


if __name__ == "__main__":
    main()
