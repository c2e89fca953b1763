#!/usr/bin/env python3
"""Generates the SLO API records (sloapi) from api/slo/records.json.

    python3 tools/codegen/slo.py --out <dir> api/slo/records.json

Field kinds: "required" (a plain value), "optional" (absent or present),
"required-list" / "optional-list" (absent or a list; required lists are
written as null when absent, optional ones left out) and "any" (holds nothing
or any JSON value, null included).

Every record also has kXMLName and XMLShape(), the kind of each key, so the
client core can write it as XML and read it back.
"""
import argparse
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen import DescriptionError, cstr, upper_first, write_if_changed  # noqa: E402

SCALARS = {"string": "std::string", "int64": "std::int64_t", "double": "double", "any": "::sloapi::JSON"}
XML_KINDS = {"string": "kText", "int64": "kInteger", "double": "kNumber", "any": "kAny"}
KINDS = ("required", "optional", "required-list", "optional-list", "any")
HEADER = "// Generated from api/slo/records.json by tools/codegen/slo.py. Do not edit."


def fail(where, msg):
    raise DescriptionError(f"{where}: {msg}")


def element(t):
    m = re.fullmatch(r"\[(.+)\]", t)
    return m.group(1) if m else None


def cpp_type(records, t, where):
    if t in SCALARS:
        return SCALARS[t]
    e = element(t)
    if e:
        return f"std::vector<{cpp_type(records, e, where)}>"
    if t not in records:
        fail(where, f"unknown type {t!r}")
    return t


def storage(records, k, where):
    t = cpp_type(records, k["type"], where)
    if k["kind"] == "required":
        return t
    return f"std::optional<{t}>"


def order(records):
    done, out = set(), []

    def visit(n, stack=()):
        if n in done:
            return
        if n in stack:
            fail(n, "records hold each other")
        for k in records[n]["keys"]:
            for m in re.findall(r"[A-Z]\w*", k["type"]):
                if m in records:
                    visit(m, stack + (n,))
        done.add(n)
        out.append(n)
    for n in records:
        visit(n)
    return out


def gen_record(records, r, h, s):
    name = r["name"]
    where = f"record {name}"
    h.append(f"struct {name} : MappedNullable {{")
    for k in r["keys"]:
        h.append(f"  {storage(records, k, where)} {upper_first(k['key'])}{{}};")
    h.append("")
    for k in r["keys"]:
        F, t, kind = upper_first(k["key"]), cpp_type(records, k["type"], where), k["kind"]
        if kind == "required":
            h.append(f"  const {t}& Get{F}() const {{ return {F}; }}")
            h.append(f"  {t}* Get{F}Ok() {{ return &{F}; }}")
            h.append(f"  void Set{F}({t} v) {{ {F} = std::move(v); }}")
        elif kind == "optional":
            h.append(f"  {t} Get{F}() const {{ return {F} ? *{F} : {t}{{}}; }}")
            h.append(f"  {t}* Get{F}Ok() {{ return {F} ? &*{F} : nullptr; }}")
            h.append(f"  bool Has{F}() const {{ return {F}.has_value(); }}")
            h.append(f"  void Set{F}({t} v) {{ {F} = std::move(v); }}")
        elif kind in ("required-list", "optional-list"):
            h.append(f"  const std::optional<{t}>& Get{F}() const {{ return {F}; }}")
            if kind == "required-list":
                h.append(f"  std::optional<{t}>* Get{F}Ok() {{ return &{F}; }}")
            else:
                h.append(f"  {t}* Get{F}Ok() {{ return {F} ? &*{F} : nullptr; }}")
                h.append(f"  bool Has{F}() const {{ return {F}.has_value(); }}")
            h.append(f"  void Set{F}(std::optional<{t}> v) {{ {F} = std::move(v); }}")
        else:
            h.append(f"  // Null when it holds nothing.")
            h.append(f"  JSON Get{F}() const {{ return {F} ? *{F} : JSON(); }}")
            h.append(f"  JSON* Get{F}Ok() {{ return Has{F}() ? &*{F} : nullptr; }}")
            h.append(f"  bool Has{F}() const {{ return {F} && !{F}->is_null(); }}")
            h.append(f"  void Set{F}(std::optional<JSON> v) {{ {F} = std::move(v); }}")
    h += ["",
          "  core::Result<JSON> ToMap() const override;",
          "  core::Result<std::string> MarshalJSON() const;",
          "  // Replaces the record; on failure it keeps its content.",
          "  core::Status UnmarshalJSON(std::string_view text);" if r["reads"] else "",
          "  core::Status Decode(const JSON& j);",
          "  core::Result<JSON> Encode() const { return ToMap(); }",
          f"  static constexpr std::string_view kXMLName = {cstr(name)};",
          "  // The kind of each key, for reading the record from XML.",
          "  static const orvcom::XMLShape& XMLShape();",
          "};", ""]
    s.append(f"const orvcom::XMLShape& {name}::XMLShape() {{")
    s.append("  static const orvcom::XMLShape shape{{")
    for k in r["keys"]:
        t = k["type"]
        e = element(t)
        base = e or t
        if base in XML_KINDS:
            kind, ref = XML_KINDS[base], "nullptr"
        else:
            kind, ref = "kRecord", f"&{base}::XMLShape"
        s.append(f"      {{{cstr(k['key'])}, orvcom::XMLShape::Kind::{kind}, {'true' if e else 'false'}, {ref}}},")
    s.append("  }};")
    s.append("  return shape;")
    s.append("}")
    s.append("")

    s.append(f"core::Status {name}::Decode(const JSON& j) {{")
    s.append(f"  {name} fresh;")
    s.append("  if (!j.is_null()) {")
    s.append(f'    if (!j.is_object()) return core::Fail(core::DecodeTypeError({cstr(name)}, j, "an object"));')
    for k in r["keys"]:
        F, t, kind = upper_first(k["key"]), cpp_type(records, k["type"], where), k["kind"]
        s.append(f"    if (const JSON* v = orvcom::detail::Find(j, {cstr(k['key'])}); v && !v->is_null()) {{")
        if kind == "any":
            s.append(f"      fresh.{F} = *v;")
        elif kind == "required":
            s.append(f"      if (auto st = orvcom::detail::Read(*v, fresh.{F}); !st) return orvcom::detail::AtKey(std::move(st), {cstr(name)}, {cstr(k['key'])});")
        else:
            s.append(f"      {t} x{{}};")
            s.append(f"      if (auto st = orvcom::detail::Read(*v, x); !st) return orvcom::detail::AtKey(std::move(st), {cstr(name)}, {cstr(k['key'])});")
            s.append(f"      fresh.{F} = std::move(x);")
        s.append("    }")
    s.append("  }")
    s.append("  *this = std::move(fresh);")
    s.append("  return core::Ok();")
    s.append("}")
    s.append("")
    s.append(f"core::Result<JSON> {name}::ToMap() const {{")
    s.append("  JSON m = JSON::object();")
    for k in r["keys"]:
        F, kind, key = upper_first(k["key"]), k["kind"], cstr(k["key"])
        put = lambda expr: [f"    auto w = orvcom::detail::Write({expr});", "    if (!w) return w;",
                            f"    m[{key}] = std::move(*w);"]
        if kind == "required":
            s.append("  {")
            s += put(F)
            s.append("  }")
        elif kind == "required-list":
            s.append(f"  if (!{F}) m[{key}] = nullptr;")
            s.append("  else {")
            s += put(f"*{F}")
            s.append("  }")
        elif kind == "any":
            s.append(f"  if ({F}) m[{key}] = *{F};")
        else:
            s.append(f"  if ({F}) {{")
            s += put(f"*{F}")
            s.append("  }")
    s.append("  return m;")
    s.append("}")
    s.append("")
    s.append(f"core::Result<std::string> {name}::MarshalJSON() const {{")
    s.append("  auto m = ToMap();")
    s.append("  if (!m) return core::Fail(m.error());")
    s.append("  return orvcom::detail::Dump(*m);")
    s.append("}")
    s.append("")
    if r["reads"]:
        s.append(f"core::Status {name}::UnmarshalJSON(std::string_view text) {{")
        s.append(f"  auto j = orvcom::detail::Parse(text, {cstr(name)});")
        s.append("  if (!j) return core::Fail(j.error());")
        s.append(f"  {name} fresh;")
        s.append("  if (auto st = fresh.Decode(*j); !st) return st;")
        s.append("  *this = std::move(fresh);")
        s.append("  return core::Ok();")
        s.append("}")
        s.append("")


def generate(path):
    with open(path) as f:
        d = json.load(f)
    records = {}
    for r in d["records"]:
        if r["name"] in records:
            fail(r["name"], "declared twice")
        for k in r["keys"]:
            if k["kind"] not in KINDS:
                fail(f"{r['name']}.{k['key']}", f"unknown kind {k['kind']!r}")
        records[r["name"]] = r
    for r in records.values():
        for k in r["keys"]:
            cpp_type(records, k["type"], f"record {r['name']}")
    h = [HEADER, "#pragma once", "", "#include <cstdint>", "#include <optional>", "#include <string>",
         "#include <string_view>", "#include <vector>", "", '#include "orvcom/core.h"', "", "namespace sloapi {", "",
         "using JSON = nlohmann::json;", "",
         "// A record that can present itself as a mapping from JSON key to value.",
         "struct MappedNullable {",
         "  virtual ~MappedNullable() = default;",
         "  virtual core::Result<JSON> ToMap() const = 0;",
         "};", ""]
    s = [HEADER, '#include "sloapi/models.h"', "", '#include "core/decode_error.h"', "", "namespace sloapi {", ""]
    for n in order(records):
        gen_record(records, records[n], h, s)
    h.append("}  // namespace sloapi")
    s.append("}  // namespace sloapi")
    return "\n".join(h) + "\n", "\n".join(s) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("description")
    a = ap.parse_args()
    try:
        h, s = generate(a.description)
    except (DescriptionError, OSError, ValueError, KeyError) as e:
        print(f"slo.py: {e}", file=sys.stderr)
        return 1
    os.makedirs(os.path.join(a.out, "sloapi"), exist_ok=True)
    for name, text in (("models.h", h), ("models.cpp", s)):
        write_if_changed(os.path.join(a.out, "sloapi", name), text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
