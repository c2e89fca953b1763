#!/usr/bin/env python3
"""Writes a C++ source holding every TZif file of a zone directory
(the IANA zone files of a zoneinfo tree), found by zone name."""
import os
import sys

SKIP_DIRS = {"posix", "right"}


def zones(root):
    for dirpath, dirnames, filenames in os.walk(root, followlinks=True):
        dirnames[:] = sorted(d for d in dirnames if not (dirpath == root and d in SKIP_DIRS))
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            with open(path, "rb") as fh:
                data = fh.read()
            if data[:4] == b"TZif":
                yield os.path.relpath(path, root).replace(os.sep, "/"), data


def literal(data):
    out = []
    for i in range(0, len(data), 64):
        out.append('"' + "".join(f"\\{b:03o}" for b in data[i:i + 64]) + '"')
    return "\n    ".join(out) if out else '""'


def main():
    root, out = sys.argv[1], sys.argv[2]
    entries = sorted(zones(root))
    if not entries:
        sys.exit(f"no zone files under {root}")
    lines = ["// Generated from the zone files of " + root + "; do not edit.",
             "#include <algorithm>", "#include <iterator>", "#include <string_view>", "",
             "namespace core::tz {", "namespace {",
             "struct Entry { std::string_view name; std::string_view data; };",
             "constexpr Entry kZones[] = {"]
    for name, data in entries:
        lines.append(f'  {{"{name}", std::string_view(\n    {literal(data)}, {len(data)})}},')
    lines += ["};", "}  // namespace", "",
              "// The TZif bytes of a zone, or an empty view.",
              "std::string_view EmbeddedZone(std::string_view name) {",
              "  auto it = std::lower_bound(std::begin(kZones), std::end(kZones), name,",
              "                             [](const Entry& e, std::string_view n) { return e.name < n; });",
              "  return it != std::end(kZones) && it->name == name ? it->data : std::string_view();",
              "}", "}  // namespace core::tz", ""]
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as fh:
        fh.write("\n".join(lines))
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
