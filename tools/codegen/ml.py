#!/usr/bin/env python3
"""Generates the machine-learning records (mlapi) from api/ml/*.json.

    python3 tools/codegen/ml.py --out <dir> api/ml/*.json

Writes <dir>/mlapi/records.h and records.cpp: one struct per record with
`Encode` (compact JSON, keys in declared order) and `Decode` (absent or null
keys leave a field at its zero value; a value of the wrong type fails the
record). The field coding is src/mlapi/coding.h.
"""
import argparse
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen import DescriptionError, cstr, write_if_changed  # noqa: E402

HEADER = "// Generated from api/ml/*.json by tools/codegen/ml.py. Do not edit."

# type -> (C++ type, initialiser, reader, writer, writer returns a result, omitEmpty allowed)
SIMPLE = {
    "string": ("std::string", "", "coding::Read", "coding::Write", False),
    "uint64": ("std::uint64_t", " = 0", "coding::Read", "coding::Write", False),
    "float64": ("double", " = 0", "coding::Read", "coding::WriteFloat", True),
    "json-map": ("JSON", "", "coding::ReadObject", "coding::WriteObject", False),
    "[string]": ("std::optional<std::vector<std::string>>", "", "coding::Read", "coding::Write", False),
    "{string}": ("std::optional<std::map<std::string, std::string>>", "", "coding::Read", "coding::Write", False),
    "date-time": ("orvcom::DateTime", "", "coding::Read", "coding::Write", True),
    "prom-duration": ("std::int64_t", " = 0", "coding::ReadDuration", "coding::WriteDuration", False),
}
COMMENTS = {
    "json-map": "object of any values; null when absent",
    "prom-duration": "nanoseconds",
}
# Types whose emptiness a key can be left out for.
OMITTABLE = {"string", "enum", "records"}


def fail(where, msg):
    raise DescriptionError(f"{where}: {msg}")


class Model:
    def __init__(self):
        self.shapes, self.records, self.enums, self.order = {}, {}, {}, []

    def load(self, path):
        where = os.path.basename(path)
        try:
            with open(path) as f:
                d = json.load(f)
        except ValueError as e:
            fail(where, f"invalid JSON: {e}")
        path = where
        for k in d:
            if k not in ("description", "shapes", "records", "enums"):
                fail(path, f"unknown key {k!r}")
        for name, fields in d.get("shapes", {}).items():
            if name in self.shapes:
                fail(path, f"shape {name} declared twice")
            self.shapes[name] = fields
        for e in d.get("enums", []):
            if e["name"] in self.enums or e["name"] in self.records:
                fail(path, f"{e['name']} declared twice")
            if not e["error"].endswith("%s") or e["error"].count("%") != 1:
                fail(path, f"enum {e['name']}: the error must end in its one %s")
            self.enums[e["name"]] = e
        for r in d.get("records", []):
            if r["name"] in self.records or r["name"] in self.enums:
                fail(path, f"{r['name']} declared twice")
            r["file"] = path
            self.records[r["name"]] = r

    def fields(self, r):
        out = []
        for f in r["fields"]:
            if "shape" in f:
                if f["shape"] not in self.shapes:
                    fail(f"{r['file']}: {r['name']}", f"unknown shape {f['shape']!r}")
                out += self.shapes[f["shape"]]
            else:
                out.append(f)
        keys = [f["key"] for f in out]
        if len(set(keys)) != len(keys):
            fail(f"{r['file']}: {r['name']}", "a key is declared twice")
        return out

    def kind(self, r, f):
        """(kind, C++ type, referenced record or None)"""
        t, where = f["type"], f"{r['file']}: {r['name']}.{f['key']}"
        if t in SIMPLE:
            k = "string" if t == "string" else "simple"
            return k, SIMPLE[t][0], None
        if t == "string?":
            return "opt-string", "std::optional<std::string>", None
        if t.startswith("enum:"):
            if t[5:] not in self.enums:
                fail(where, f"unknown enumeration {t[5:]!r}")
            return "enum", f"mlapi::{t[5:]}", None
        m = re.fullmatch(r"\[(\w+)\]", t)
        if m:
            if m.group(1) not in self.records:
                fail(where, f"unknown record {m.group(1)!r}")
            if "listType" not in f:
                fail(where, "a list of records needs its listType")
            return "records", f"mlapi::{f['listType']}", m.group(1)
        m = re.fullmatch(r"(\w+)(\??)", t)
        if m and m.group(1) in self.records:
            if m.group(2):
                return "opt-record", f"std::optional<{m.group(1)}>", m.group(1)
            return "record", f"mlapi::{m.group(1)}", m.group(1)
        fail(where, f"unknown type {t!r}")

    def check(self):
        for r in self.records.values():
            for f in self.fields(r):
                k = self.kind(r, f)[0]
                if f.get("omitEmpty") and k not in OMITTABLE:
                    fail(f"{r['file']}: {r['name']}.{f['key']}", f"omitEmpty does not apply to {f['type']}")
        done, stack = set(), []

        def visit(n):
            if n in done:
                return
            if n in stack:
                fail(f"{self.records[n]['file']}: {n}", "records hold each other")
            stack.append(n)
            for f in self.fields(self.records[n]):
                ref = self.kind(self.records[n], f)[2]
                if ref:
                    visit(ref)
            stack.pop()
            done.add(n)
            self.order.append(n)
        for n in self.records:
            visit(n)


def gen_header(m):
    h = [HEADER, "#pragma once", "", "#include <cstdint>", "#include <map>", "#include <optional>",
         "#include <string>", "#include <vector>", "", "#include <nlohmann/json.hpp>", "",
         '#include "core/error.h"', '#include "orvcom/core.h"', "", "namespace mlapi {", "",
         "using JSON = nlohmann::json;", ""]
    for e in m.enums.values():
        h.append(f"// {', '.join(json.dumps(v) for v in e['values'])}" + (f" ({e['comment']})." if "comment" in e else "."))
        h.append(f"using {e['name']} = std::string;")
    h.append("")
    lists = [(f["listType"], m.kind(r, f)[2]) for r in m.records.values() for f in m.fields(r)
             if m.kind(r, f)[0] == "records"]
    for n in m.order:
        r = m.records[n]
        h.append(f"struct {n} {{")
        for f in m.fields(r):
            k, ctype, _ = m.kind(r, f)
            init = SIMPLE[f["type"]][1] if f["type"] in SIMPLE else ""
            note = f.get("comment") or COMMENTS.get(f["type"])
            h.append(f"  {ctype} {f['field']}{init};" + (f"  // {note}" if note else ""))
        h.append("};")
        for lt in sorted({lt for lt, of in lists if of == n}):
            h.append(f"using {lt} = std::vector<{n}>;")
        h.append("")
    h.append("// JSON coding of the records, as the service speaks it.")
    for n in m.order:
        h.append(f"core::Result<std::string> Encode(const {n}& v);")
        h.append(f"core::Status Decode(const JSON& j, {n}& out);")
    h += ["", "}  // namespace mlapi", ""]
    return "\n".join(h)


def gen_source(m):
    s = [HEADER, '#include "mlapi/records.h"', "", '#include "mlapi/coding.h"', "", "namespace mlapi {", "",
         "namespace {", ""]
    for e in m.enums.values():
        values = ", ".join(cstr(v) for v in e["values"])
        s.append(f"const std::vector<std::string_view> k{e['name']}Values{{{values}}};")
    s.append("")
    for n in m.order:
        r = m.records[n]
        s.append(f"core::Result<coding::Ordered> toJSON(const {n}& v) {{")
        s.append("  coding::Ordered o = coding::Ordered::object();")
        for f in m.fields(r):
            k, _, ref = m.kind(r, f)
            F, key = f"v.{f['field']}", cstr(f["key"])
            guard = ""
            if f.get("omitEmpty"):
                guard = f"if (!{F}.empty()) "
            if k == "opt-string":
                s.append(f"  if ({F}) o[{key}] = *{F};")
            elif k in ("string", "enum"):
                s.append(f"  {guard}o[{key}] = {F};")
            elif k == "simple":
                _, _, _, writer, result = SIMPLE[f["type"]]
                if result:
                    s += [f"  {{", f"    auto w = {writer}({F});", "    if (!w) return core::Fail(w.error());",
                          f"    o[{key}] = std::move(*w);", "  }"]
                else:
                    s.append(f"  o[{key}] = {writer}({F});")
            elif k == "record":
                s += [f"  {{", f"    auto w = toJSON({F});", "    if (!w) return core::Fail(w.error());",
                      f"    o[{key}] = std::move(*w);", "  }"]
            elif k == "opt-record":
                s += [f"  if (!{F}) {{", f"    o[{key}] = nullptr;", "  } else {", f"    auto w = toJSON(*{F});",
                      "    if (!w) return core::Fail(w.error());", f"    o[{key}] = std::move(*w);", "  }"]
            elif k == "records":
                s += [f"  {guard}{{", "    coding::Ordered list = coding::Ordered::array();",
                      f"    for (const auto& e : {F}) {{", "      auto w = toJSON(e);",
                      "      if (!w) return core::Fail(w.error());", "      list.push_back(std::move(*w));", "    }",
                      f"    o[{key}] = std::move(list);", "  }"]
        s += ["  return o;", "}", ""]
    s += ["}  // namespace", ""]
    for n in m.order:
        r = m.records[n]
        s += [f"core::Result<std::string> Encode(const {n}& v) {{", "  auto o = toJSON(v);",
              "  if (!o) return core::Fail(o.error());", "  return coding::Dump(*o);", "}", ""]
        s += [f"core::Status Decode(const JSON& j, {n}& out) {{",
              f"  if (auto st = coding::ObjectOrNull(j, {cstr(n)}); !st) return st;", f"  {n} v;",
              "  if (j.is_object()) {"]
        for f in m.fields(r):
            k, _, ref = m.kind(r, f)
            F, key, rec = f"v.{f['field']}", cstr(f["key"]), cstr(n)
            if k == "enum":
                e = m.enums[f["type"][5:]]
                call = f"coding::ReadEnum(j, {rec}, {key}, {F}, k{e['name']}Values, {cstr(e['error'][:-2])})"
            elif k in ("string", "opt-string"):
                call = f"coding::Read(j, {rec}, {key}, {F})"
            elif k == "simple":
                call = f"{SIMPLE[f['type']][2]}(j, {rec}, {key}, {F})"
            elif k in ("record", "opt-record"):
                call = f"coding::ReadRecord(j, {key}, {F})"
            else:
                call = f"coding::ReadRecords(j, {rec}, {key}, {F})"
            s.append(f"    if (auto st = {call}; !st) return st;")
        s += ["  }", "  out = std::move(v);", "  return core::Ok();", "}", ""]
    s += ["}  // namespace mlapi", ""]
    return "\n".join(s)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("descriptions", nargs="+")
    a = ap.parse_args()
    try:
        m = Model()
        for p in sorted(a.descriptions):
            m.load(p)
        m.check()
        outputs = (("records.h", gen_header(m)), ("records.cpp", gen_source(m)))
    except (DescriptionError, OSError, ValueError, KeyError) as e:
        print(f"ml.py: {e}", file=sys.stderr)
        return 1
    os.makedirs(os.path.join(a.out, "mlapi"), exist_ok=True)
    for name, text in outputs:
        write_if_changed(os.path.join(a.out, "mlapi", name), text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
