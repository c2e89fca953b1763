#!/usr/bin/env python3
"""Lists the sources that must not get a precompiled header: those that do not already read
every header it holds.

Usage: pch_readers.py LIST OUT

LIST has one line per source: "<kind>\t<source>\t<include dir>|<include dir>...", kind "json"
(the header holds the JSON library) or "json+gtest" (also GoogleTest). A source reads a header
when it or one of the project headers it includes, directly or through others, includes it.
Quoted includes are looked up beside the including file, then in the include directories;
those found nowhere are the generated ones, of which the API records read the JSON library.
OUT receives the sources to leave without a precompiled header, one a line; it is rewritten
only when its content changes.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
# Generated headers (absent at configure time) that read the JSON library: the server API's
# records and areas (through client/record.h), the portal and SLO records (orvcom/core.h)
# and the ML records.
GENERATED_JSON = re.compile(r'^(models/|client/[a-z_]+/|orvcom/|sloapi/models\.h$|mlapi/records\.h$)')
# Generated sources that read the JSON library (all but the time zone data and the protocol
# buffer code).
GENERATED_SOURCE = re.compile(r"/generated(-(portal|rotavo|smpb|slo|ml))?/|/tests/client/variants/")
HEADERS = {"json": {"nlohmann/json.hpp"}, "gtest": {"gtest/gtest.h", "gmock/gmock.h"}}

_reads = {}


def reads(path, dirs, seen):
    """The set of held headers ("json", "gtest") that `path` reads."""
    key = (path, dirs)
    if key in _reads:
        return _reads[key]
    if path in seen:
        return set()
    seen.add(path)
    found = set()
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return found
    for quote, name in INCLUDE.findall(text):
        for what, names in HEADERS.items():
            if name in names:
                found.add(what)
        if quote == "<":
            continue
        for d in (os.path.dirname(path),) + dirs:
            candidate = os.path.normpath(os.path.join(d, name))
            if os.path.isfile(candidate):
                found |= reads(candidate, dirs, seen)
                break
        else:
            if GENERATED_JSON.match(name):
                found.add("json")
    _reads[key] = found
    return found


def main():
    listing, out = sys.argv[1], sys.argv[2]
    skip = []
    with open(listing, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            kind, source, dirs = line.split("\t")
            dirs = tuple(d for d in dirs.split("|") if d)
            need = set(kind.split("+"))
            if not os.path.isfile(source):
                have = {"json"} if GENERATED_SOURCE.search(source) else set()
            else:
                have = reads(source, dirs, set())
            if not need <= have:
                skip.append(source)
    text = "".join(s + "\n" for s in skip)
    try:
        with open(out, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
