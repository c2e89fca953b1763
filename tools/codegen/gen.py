#!/usr/bin/env python3
"""Generates the Orvane server API client from the description files.

Usage: gen.py --out DIR [--list] FILE.json...

Writes, under DIR:
  models/fwd.h, models/models.h        forward declarations, named types, all records
  models/<stem>.h, models/<stem>.cpp   the records and named types of one file
  client/<ns>/<ns>_client.h/.cpp       the area of one file, when it declares one
  client/areas.h, client/areas.cpp     the root client's area fields
With --list it prints the paths it would write, one per line, and writes nothing.
"""

import argparse
import json
import os
import re
import sys

STATUS_NAMES = {
    200: "OK", 201: "Created", 202: "Accepted", 204: "NoContent", 207: "MultiStatus",
    302: "Found", 400: "BadRequest", 401: "Unauthorized", 403: "Forbidden", 404: "NotFound",
    409: "Conflict", 412: "PreconditionFailed", 422: "UnprocessableEntity",
    500: "InternalServerError", 503: "ServiceUnavailable",
}

SCALARS = {
    "string": "std::string", "int64": "int64_t", "int32": "int32_t", "uint64": "uint64_t",
    "uint32": "uint32_t", "uint16": "uint16_t", "uint8": "uint8_t", "float64": "double",
    "float32": "float", "bool": "bool", "date-time": "DateTime", "json": "JSON",
    "bytes": "Bytes", "duration": "std::chrono::nanoseconds",
}

CPP_KEYWORDS = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char",
    "class", "const", "continue", "default", "delete", "do", "double", "else", "enum",
    "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline",
    "int", "long", "mutable", "namespace", "new", "not", "operator", "or", "private",
    "protected", "public", "register", "return", "short", "signed", "sizeof", "static",
    "struct", "switch", "template", "this", "throw", "true", "try", "typedef", "typename",
    "union", "unsigned", "using", "virtual", "void", "volatile", "while", "xor",
}


class DescriptionError(Exception):
    pass


def fail(where, msg):
    raise DescriptionError(f"{where}: {msg}")


def cstr(s):
    """A C++ string literal."""
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "?":
            out.append("\\?")  # no trigraphs
        elif o < 0x20 or o == 0x7F:
            out.append('\\%03o' % o)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def ident(name, where):
    if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name or ""):
        fail(where, f"not an identifier: {name!r}")
    return name + "_" if name in CPP_KEYWORDS else name


def lower_first(s):
    return s[:1].lower() + s[1:]


def upper_first(s):
    return s[:1].upper() + s[1:]


def text_stem(op_id):
    """Operation id as response texts spell it: first letter lower, ID/UID/LDAP
    that end the id or stand before a capital written Id/Uid/Ldap."""
    s = lower_first(op_id)
    for word, repl in (("LDAP", "Ldap"), ("UID", "Uid"), ("ID", "Id")):
        s = re.sub(word + r"(?=[A-Z]|$)", repl, s)
    return s


# ---------------------------------------------------------------- types

class Type:
    """A parsed type expression."""

    def __init__(self, kind, name=None, elem=None):
        self.kind = kind  # scalar, ref, value, named, list, map
        self.name = name
        self.elem = elem

    def __repr__(self):
        return f"Type({self.kind},{self.name},{self.elem})"


def parse_type(text, where):
    if not isinstance(text, str) or not text:
        fail(where, f"bad type {text!r}")
    if text.startswith("[") and text.endswith("]"):
        return Type("list", elem=parse_type(text[1:-1], where))
    if text.startswith("{") and text.endswith("}"):
        return Type("map", elem=parse_type(text[1:-1], where))
    for prefix in ("ref", "value", "named"):
        if text.startswith(prefix + ":"):
            return Type(prefix, name=ident(text[len(prefix) + 1:], where))
    if text in SCALARS:
        return Type("scalar", name=text)
    fail(where, f"unknown type {text!r}")


class Model:
    def __init__(self):
        self.records = {}  # name -> (file, desc)
        self.named = {}  # name -> (file, desc)
        self.files = []  # File objects
        self.areas = []

    def check_type(self, t, where):
        if t.kind in ("ref", "value") and t.name not in self.records:
            fail(where, f"unknown record {t.name}")
        if t.kind == "named" and t.name not in self.named:
            fail(where, f"unknown named type {t.name}")
        if t.elem:
            self.check_type(t.elem, where)

    def named_is_struct(self, name):
        d = self.named[name][1]
        return d["kind"] in ("list", "map") and parse_type(d["of"], name).kind in ("ref", "value")

    def named_base(self, name):
        """The underlying C++ type of an alias named type."""
        d = self.named[name][1]
        kind = d["kind"]
        if kind in ("list", "map"):
            return self.cpp(Type(kind, elem=parse_type(d["of"], name)))
        base = d.get("base", {"string": "string", "integer": "int64", "float": "float64", "json": "json"}.get(kind, kind))
        if base not in SCALARS:
            fail(name, f"bad base {base}")
        return SCALARS[base]

    def cpp(self, t, q=""):
        """C++ type; q qualifies the names of the models namespace."""
        if t.kind == "scalar":
            base = SCALARS[t.name]
            return q + base if t.name in ("date-time", "json", "bytes") else base
        if t.kind == "ref":
            return f"std::shared_ptr<{q}{t.name}>"
        if t.kind in ("value", "named"):
            return q + t.name
        if t.kind == "list":
            return f"std::vector<{self.cpp(t.elem, q)}>"
        if t.kind == "map":
            return f"std::map<std::string, {self.cpp(t.elem, q)}>"
        raise AssertionError(t)

    def value_deps(self, t):
        """Names whose complete type a field of type t needs."""
        if t.kind == "value":
            return {t.name}
        if t.kind == "named":
            return {t.name} if self.named_is_struct(t.name) else self.value_deps_named(t.name)
        if t.kind in ("list", "map"):
            return self.value_deps(t.elem)
        return set()

    def value_deps_named(self, name):
        d = self.named[name][1]
        if d["kind"] in ("list", "map"):
            return self.value_deps(parse_type(d["of"], name))
        return set()

    def defining_file(self, name):
        if name in self.records:
            return self.records[name][0]
        return self.named[name][0]


class File:
    def __init__(self, path, desc):
        self.path = path
        self.stem = os.path.splitext(os.path.basename(path))[0]
        if not re.fullmatch(r"[a-z][a-z0-9_]*", self.stem):
            fail(path, "file names must be lower-case snake_case")
        self.desc = desc
        self.records = desc.get("records", [])
        self.named = desc.get("namedTypes", [])
        self.area = desc.get("area")
        self.operations = desc.get("operations", [])


def load(paths):
    m = Model()
    for p in sorted(paths):
        with open(p, encoding="utf-8") as fh:
            try:
                desc = json.load(fh)
            except json.JSONDecodeError as e:
                fail(p, f"invalid JSON: {e}")
        known = {"area", "records", "namedTypes", "operations", "description"}
        extra = set(desc) - known
        if extra:
            fail(p, f"unknown keys {sorted(extra)}")
        f = File(p, desc)
        m.files.append(f)
        for r in f.records:
            n = ident(r.get("name"), p)
            if n in m.records or n in m.named:
                fail(p, f"{n} declared twice")
            m.records[n] = (f, r)
        for t in f.named:
            n = ident(t.get("name"), p)
            if n in m.records or n in m.named:
                fail(p, f"{n} declared twice")
            if t.get("kind") not in ("string", "integer", "float", "json", "list", "map"):
                fail(f"{p}: {n}", "kind must be string, integer, float, json, list or map")
            m.named[n] = (f, t)
        if f.area:
            if not f.operations:
                fail(p, "an area needs operations")
            m.areas.append(f)
        elif f.operations:
            fail(p, "operations need an area")
    for f in m.files:
        for r in f.records:
            if "allOf" in r:
                check_composite(m, r, f"{f.path}: {r['name']}")
            for fld in r.get("fields", []):
                w = f"{f.path}: {r['name']}.{fld.get('field')}"
                t = parse_type(fld.get("type"), w)
                m.check_type(t, w)
        for t in f.named:
            if t["kind"] in ("list", "map"):
                m.check_type(parse_type(t.get("of"), t["name"]), f"{f.path}: {t['name']}")
    fields = {}
    for a in m.areas:
        fld = ident(a.area.get("field"), a.path)
        ns = a.area.get("namespace")
        if not re.fullmatch(r"[a-z][a-z0-9_]*", ns or ""):
            fail(a.path, "area namespace must be snake_case")
        if fld in fields:
            fail(a.path, f"area field {fld} also in {fields[fld]}")
        fields[fld] = a.path
    m.areas.sort(key=lambda a: a.area["field"].lower())
    return m


# ---------------------------------------------------------------- records

def check_composite(m, rec, where):
    """A record made of parts: records whose fields and keys do not meet."""
    parts = rec["allOf"]
    if not isinstance(parts, list) or len(parts) < 2:
        fail(where, "allOf needs two parts or more")
    if rec.get("fields") or rec.get("valueSets"):
        fail(where, "a record of parts has no fields or value sets of its own")
    seen = {}
    for i, p in enumerate(parts):
        ident(p, where)
        if p not in m.records:
            fail(where, f"unknown part {p}")
        if p == rec["name"] or p in parts[:i]:
            fail(where, f"part {p} given twice or is the record itself")
        for fld in record_fields(m, p, where):
            for what in (fld.get("field"), "key " + str(fld.get("key"))):
                if what in seen:
                    fail(where, f"parts {seen[what]} and {p} both have {what}")
                seen[what] = p


def record_fields(m, name, where, busy=()):
    """Field descriptions of a record, those of its parts for a record of parts."""
    r = m.records[name][1]
    if "allOf" not in r:
        return r.get("fields", [])
    if name in busy:
        fail(where, f"{name} is a part of itself")
    return [f for p in r["allOf"] if p in m.records for f in record_fields(m, p, where, busy + (name,))]


def binary_methods(n, strip_nul=False):
    """MarshalBinary and UnmarshalBinary of record n: the receiver changes only on success."""
    strip = "  data = codec::TrimNUL(data);\n" if strip_nul else ""
    return f"""core::Result<std::string> {n}::MarshalBinary() const {{ return codec::MarshalText(EncodeJSON()); }}
core::Status {n}::UnmarshalBinary(std::string_view data) {{
{strip}  auto parsed = codec::Parse(data);
  if (!parsed) return core::Fail(parsed.error());
  {n} fresh;
  if (auto st = fresh.DecodeJSON(*parsed); !st) return st;
  *this = std::move(fresh);
  return {{}};
}}
"""


def gen_composite(rec, h, c):
    """A record made of its parts: written as their objects joined in order,
    read by every part from the whole object in turn."""
    n = rec["name"]
    parts = rec["allOf"]
    h.append(f"// Made of {', '.join(parts)}.")
    h.append(f"struct {n} : {', '.join(parts)} {{")
    h.append("""  core::Status DecodeJSON(const JSON& j);
  OJSON EncodeJSON() const;
  Validation Validate(const client::Formats& formats) const;
  Validation ContextValidate(const core::Context& ctx, const client::Formats& formats) const;
  core::Result<std::string> MarshalBinary() const;
  core::Status UnmarshalBinary(std::string_view data);
  // No field of any part set.
  bool IsZero() const;
};
""")
    dec = [f"core::Status {n}::DecodeJSON(const JSON& j) {{",
           "  // A part that fails leaves the parts before it read."]
    for p in parts:
        dec += ["  {", f"    {p} part;", "    if (auto st = part.DecodeJSON(j); !st) return st;",
                f"    static_cast<{p}&>(*this) = std::move(part);", "  }"]
    dec += ["  return {};", "}"]
    c.append("\n".join(dec))
    c.append("\n".join([
        f"OJSON {n}::EncodeJSON() const {{", "  OJSON j = OJSON::object();",
        "  for (const OJSON& part : {" + ", ".join(f"{p}::EncodeJSON()" for p in parts) + "})",
        "    for (auto it = part.begin(); it != part.end(); ++it) j[it.key()] = it.value();",
        "  return j;", "}"]))
    for call, args, argn in (("Validate", "const client::Formats& formats", "formats"),
                             ("ContextValidate", "const core::Context& ctx, const client::Formats& formats",
                              "ctx, formats")):
        # every part's failures, each already a list, gathered in one more list
        v = [f"Validation {n}::{call}({args}) const {{", "  std::vector<ValidationError> res;"]
        v += [f"  if (auto v = {p}::{call}({argn})) res.push_back(std::move(*v));" for p in parts]
        v += ["  if (res.empty()) return std::nullopt;", "  return ValidationError::Composite(std::move(res));", "}"]
        c.append("\n".join(v))
    z = " && ".join(f"{p}::IsZero()" for p in parts)
    c.append(f"bool {n}::IsZero() const {{ return {z}; }}")
    c.append(binary_methods(n))


def field_info(m, rec_name, fld, where):
    """C++ declaration facts for one record field."""
    name = ident(fld.get("field"), where)
    key = fld.get("key")
    if not isinstance(key, str):
        fail(where, "field needs a key")
    t = parse_type(fld["type"], where)
    required = bool(fld.get("required", False))
    omit = fld.get("omitEmpty", not required)
    if required and omit:
        fail(where, "a required field is always written")
    base = m.cpp(t, "::models::")  # a field may share its type's name
    if t.kind in ("ref",) or (t.kind == "scalar" and t.name == "json"):
        cpp = base  # null already means unset
        nullable = True
    elif required or fld.get("nullable") or (t.kind in ("list", "map") and not omit) or \
            (t.kind == "named" and not omit and m.named[t.name][1]["kind"] in ("list", "map")):
        cpp = f"std::optional<{base}>"
        nullable = True
    else:
        cpp = base
        nullable = False
    return dict(name=name, key=key, type=t, cpp=cpp, required=required, omit=omit,
                nullable=nullable, desc=fld)


def enum_texts(values):
    out = []
    for v in values:
        if isinstance(v, bool) or not isinstance(v, (str, int, float)):
            fail("enum", f"bad value {v!r}")
        out.append(v if isinstance(v, str) else json.dumps(v))
    return out


def gen_named_struct(m, d, h, c):
    n = d["name"]
    t = parse_type(d["of"], n)
    base = m.cpp(Type(d["kind"], elem=t))
    h.append(f"""struct {n} : {base} {{
  using {base}::{'vector' if d['kind'] == 'list' else 'map'};
  core::Status DecodeJSON(const JSON& j);
  OJSON EncodeJSON() const;
  Validation Validate(const client::Formats& formats) const;
  Validation ContextValidate(const core::Context& ctx, const client::Formats& formats) const;
}};
""")
    by_value = t.kind == "value"
    acc = "e." if by_value else "e->"
    absent = "codec::IsZero(e)" if by_value else "!e"
    skip_empty = bool(d.get("skipEmpty"))
    if skip_empty and (d["kind"] != "list" or by_value):
        fail(n, "skipEmpty is for lists of ref: records")
    if d["kind"] == "list":
        skip = "" if by_value else "    if (!e) continue;\n"
        if skip_empty:
            # {empty} is "continue" for Validate, "break" for ContextValidate
            skip += "    if (e->IsZero()) {empty};\n"
        walk = f"""  for (size_t i = 0; i < size(); ++i) {{
    const auto& e = (*this)[i];
{skip}    if (auto v = {acc}{{call}}) return v->Prefixed(std::to_string(i));
  }}
  return std::nullopt;"""
    else:
        walk = f"""  for (const auto& [k, e] : *this) {{
    if ({absent}) return validate::Required(k, "body", true);
    if (auto v = {acc}{{call}}) return v->Prefixed(k);
  }}
  return std::nullopt;"""
    ctx_walk = walk.replace("{call}", "ContextValidate(ctx, formats)").replace("{empty}", "break")
    walk = walk.replace("{empty}", "continue")
    if d["kind"] == "map":
        ctx_walk = ctx_walk.replace(f'if ({absent}) return validate::Required(k, "body", true);', f"if ({absent}) continue;")
    c.append(f"""core::Status {n}::DecodeJSON(const JSON& j) {{
  return codec::Read(j, static_cast<{base}&>(*this), {cstr(n)});
}}
OJSON {n}::EncodeJSON() const {{ return codec::Write(static_cast<const {base}&>(*this)); }}
Validation {n}::Validate(const client::Formats& formats) const {{
{walk.replace("{call}", "Validate(formats)")}
}}
Validation {n}::ContextValidate(const core::Context& ctx, const client::Formats& formats) const {{
{ctx_walk}
}}
""")


def gen_record(m, rec, h, c, where):
    n = rec["name"]
    fields = [field_info(m, n, f, f"{where}: {n}.{f.get('field')}") for f in rec.get("fields", [])]
    seen = set()
    for fi in fields:
        if fi["name"] in seen or fi["key"] in seen:
            fail(where, f"{n}: duplicate field {fi['name']}")
        seen.add(fi["name"])
    h.append(f"struct {n} {{")
    for fi in fields:
        init = ""
        if not fi["nullable"] and fi["type"].kind == "scalar" and fi["type"].name in (
                "int64", "int32", "uint64", "uint32", "uint16", "uint8", "float64", "float32", "bool"):
            init = "{}"
        elif not fi["nullable"] and fi["type"].kind == "named" and not m.named_is_struct(fi["type"].name) \
                and m.named[fi["type"].name][1]["kind"] in ("integer", "float"):
            init = "{}"
        h.append(f"  {fi['cpp']} {fi['name']}{init};")
    for vs, values in sorted(rec.get("valueSets", {}).items()):
        ident(vs, where)
        h.append(f"  // Allowed values, in order.")
        h.append(f"  static const std::vector<std::string>& {vs}Values();")
        c.append(f"const std::vector<std::string>& {n}::{vs}Values() {{\n"
                 f"  static const std::vector<std::string> values = validate::EnumList({cstr(json.dumps(values))});\n"
                 f"  return values;\n}}")
    h.append(f"""
  core::Status DecodeJSON(const JSON& j);
  OJSON EncodeJSON() const;
  Validation Validate(const client::Formats& formats) const;
  Validation ContextValidate(const core::Context& ctx, const client::Formats& formats) const;
  core::Result<std::string> MarshalBinary() const;
  core::Status UnmarshalBinary(std::string_view data);
  // No field set.
  bool IsZero() const;
}};
""")
    z = " && ".join(f"codec::IsUnset({fi['name']})" for fi in fields) or "true"
    c.append(f"bool {n}::IsZero() const {{ return {z}; }}")
    # decode
    dec = [f"core::Status {n}::DecodeJSON(const JSON& j) {{",
           f"  if (!j.is_object()) return codec::TypeError(j, {cstr(n)}, \"object\");"]
    if rec.get("recursive"):
        # a record that holds itself: every level of outside input counts
        dec.append(f"  codec::Level level;\n  if (!level) return core::Fail(core::DepthError({cstr(n)}));")
    for fi in fields:
        dec.append(f"  if (auto it = codec::Find(j, {cstr(fi['key'])}); it != j.end()) {{")
        dec.append(f"    if (auto st = codec::Read(*it, {fi['name']}, {cstr(n + '.' + fi['key'])}); !st) return st;")
        dec.append("  }")
    dec.append("  return {};\n}")
    c.append("\n".join(dec))
    enc = [f"OJSON {n}::EncodeJSON() const {{", "  OJSON j = OJSON::object();"]
    for fi in fields:
        if fi["omit"]:
            enc.append(f"  if (!codec::IsEmpty({fi['name']})) j[{cstr(fi['key'])}] = codec::Write({fi['name']});")
        else:
            enc.append(f"  j[{cstr(fi['key'])}] = codec::Write({fi['name']});")
    enc.append("  return j;\n}")
    c.append("\n".join(enc))
    # validation
    val = [f"Validation {n}::Validate(const client::Formats& formats) const {{",
           "  std::vector<ValidationError> res;"]
    cval = [f"Validation {n}::ContextValidate(const core::Context& ctx, const client::Formats& formats) const {{",
            "  std::vector<ValidationError> res;"]
    for fi in fields:
        d = fi["desc"]
        t = fi["type"]
        key, name = fi["key"], fi["name"]
        k = cstr(key)
        checks = []
        # value access for scalar rules
        if fi["nullable"] and t.kind not in ("ref",) and not (t.kind == "scalar" and t.name == "json"):
            present = f"{name}.has_value()"
            val_expr = f"(*{name})"
        else:
            present = None
            val_expr = name
        if fi["required"]:
            checks.append(f"if (auto v = validate::Required({k}, \"body\", codec::Missing({name}))) return v;")
        scalar_rules = []
        fmt_name = d.get("format")
        if t.kind == "scalar" and t.name == "date-time" and not fmt_name:
            fmt_name = "date-time"
        if fmt_name:
            scalar_rules.append(
                f"if (auto v = validate::FormatOf({k}, \"body\", {cstr(fmt_name)}, codec::Text({val_expr}), formats)) return v;")
        if "enum" in d:
            texts = enum_texts(d["enum"])
            arr = json.dumps(d["enum"])
            scalar_rules.append(
                f"static const std::vector<std::string> allowed = validate::EnumList({cstr(arr)});\n"
                f"    if (auto v = validate::Enum({k}, \"body\", codec::Text({val_expr}), allowed)) return v;")
        if "minLength" in d:
            scalar_rules.append(f"if (auto v = validate::MinLength({k}, \"body\", {val_expr}, {int(d['minLength'])})) return v;")
        if "maxLength" in d:
            scalar_rules.append(f"if (auto v = validate::MaxLength({k}, \"body\", {val_expr}, {int(d['maxLength'])})) return v;")
        if "pattern" in d:
            scalar_rules.append(
                f"static const validate::Pattern pattern({cstr(d['pattern'])});\n"
                f"    if (auto v = pattern.Check({k}, \"body\", {val_expr})) return v;")
        if scalar_rules:
            cond = present if present else f"!codec::IsZero({name})"
            if fi["required"] and present is None:
                cond = f"!codec::Missing({name})"
            checks.append(f"if ({cond}) {{\n    " + "\n    ".join(scalar_rules) + "\n  }")
        nested = nested_validation(m, fi, "Validate(formats)")
        if nested:
            checks.append(nested)
        if checks:
            val.append(f"  if (auto v = [&]() -> Validation {{\n  " + "\n  ".join(checks) +
                       "\n  return std::nullopt;\n  }()) res.push_back(std::move(*v));")
        cchecks = []
        if d.get("readOnly"):
            cchecks.append(f"if (auto v = validate::ReadOnly(ctx, {k}, \"body\", codec::IsZero({name}))) return v;")
        cn = nested_validation(m, fi, "ContextValidate(ctx, formats)", ctx=True)
        if cn:
            cchecks.append(cn)
        if cchecks:
            cval.append(f"  if (auto v = [&]() -> Validation {{\n  " + "\n  ".join(cchecks) +
                        "\n  return std::nullopt;\n  }()) res.push_back(std::move(*v));")
    tail = "  if (res.empty()) return std::nullopt;\n  return ValidationError::Composite(std::move(res));\n}"
    val.append(tail)
    cval.append(tail)
    c.append("\n".join(val))
    c.append("\n".join(cval))
    c.append(binary_methods(n, bool(rec.get("stripNul"))))


def nested_validation(m, fi, call, ctx=False):
    """Validation of nested records, list elements and map entries of a field."""
    t = fi["type"]
    name, key = fi["name"], fi["key"]
    k = cstr(key)
    deref = f"(*{name})" if (fi["nullable"] and t.kind not in ("ref",)) else name
    opt = fi["nullable"] and t.kind not in ("ref",)
    guard = f"if ({name}.has_value()) " if opt else ""
    if t.kind == "ref":
        return f"if ({name}) {{ if (auto v = {name}->{call}) return v->Prefixed({k}); }}"
    if t.kind == "value":
        return f"{guard}if (auto v = {deref}.{call}) return v->Prefixed({k});"
    if t.kind == "named" and m.named_is_struct(t.name):
        return f"{guard}if (auto v = {deref}.{call}) return v->Prefixed({k});"
    if t.kind == "list" and t.elem.kind == "ref":
        return (f"{guard}for (size_t i = 0; i < {deref}.size(); ++i) {{\n"
                f"    const auto& e = {deref}[i];\n    if (!e) continue;\n"
                f"    if (auto v = e->{call}) return v->Prefixed(std::string({k}) + \".\" + std::to_string(i));\n  }}")
    if t.kind == "list" and t.elem.kind == "value":
        return (f"{guard}for (size_t i = 0; i < {deref}.size(); ++i) {{\n"
                f"    if (auto v = {deref}[i].{call}) return v->Prefixed(std::string({k}) + \".\" + std::to_string(i));\n  }}")
    if t.kind == "map" and t.elem.kind == "ref":
        missing = "continue;" if ctx else f"return validate::Required(std::string({k}) + \".\" + mk, \"body\", true);"
        return (f"{guard}for (const auto& [mk, e] : {deref}) {{\n"
                f"    if (!e) {missing}\n"
                f"    if (auto v = e->{call}) return v->Prefixed(std::string({k}) + \".\" + mk);\n  }}")
    return None


def order_records(m, f):
    """Named structs and records of a file, each after what it holds by value."""
    items = [("named", d) for d in f.named if m.named_is_struct(d["name"])] + [("record", r) for r in f.records]
    byname = {d["name"]: (k, d) for k, d in items}
    done, out, busy = set(), [], set()

    def deps(k, d):
        if k == "named":
            return m.value_deps(parse_type(d["of"], d["name"]))
        s = set(d.get("allOf", []))
        for fld in d.get("fields", []):
            s |= m.value_deps(parse_type(fld["type"], d["name"]))
        return s

    def visit(name):
        if name in done or name not in byname:
            return
        if name in busy:
            fail(f.path, f"{name} holds itself by value")
        busy.add(name)
        k, d = byname[name]
        for dep in sorted(deps(k, d)):
            visit(dep)
        busy.discard(name)
        done.add(name)
        out.append((k, d))

    for _, d in items:
        visit(d["name"])
    return out, {dep for k, d in items for dep in deps(k, d)}


def gen_models(m, f):
    ordered, deps = order_records(m, f)
    includes = sorted({m.defining_file(d).stem for d in deps} - {f.stem})
    h = ["// Generated from " + os.path.basename(f.path) + ". Do not edit.", "#pragma once", "",
         '#include "client/record.h"', '#include "models/fwd.h"']
    h += [f'#include "models/{s}.h"' for s in includes]
    h += ["", "namespace models {", ""]
    c = ["// Generated from " + os.path.basename(f.path) + ". Do not edit.",
         f'#include "models/{f.stem}.h"', '#include "models/models.h"', "", "namespace models {", ""]
    for k, d in ordered:
        if k == "named":
            gen_named_struct(m, d, h, c)
        elif "allOf" in d:
            gen_composite(d, h, c)
        else:
            gen_record(m, d, h, c, f.path)
    h += ["}  // namespace models", ""]
    c += ["}  // namespace models", ""]
    return "\n".join(h), "\n".join(c)


def gen_fwd(m):
    h = ["// Generated. Do not edit.", "#pragma once", "", '#include "client/record.h"', "",
         "namespace models {", ""]
    for n in sorted(m.records):
        h.append(f"struct {n};")
    for n in sorted(m.named):
        if m.named_is_struct(n):
            h.append(f"struct {n};")
    h.append("")
    # aliases may refer to each other; order by dependency on other aliases
    aliases = [n for n in m.named if not m.named_is_struct(n)]
    done = set()

    def emit(n):
        if n in done:
            return
        done.add(n)
        d = m.named[n][1]
        if d["kind"] in ("list", "map"):
            t = parse_type(d["of"], n)
            stack = [t]
            while stack:
                x = stack.pop()
                if x.kind == "named" and not m.named_is_struct(x.name):
                    emit(x.name)
                if x.elem:
                    stack.append(x.elem)
        h.append(f"using {n} = {m.named_base(n)};")

    for n in sorted(aliases):
        emit(n)
    h += ["", "}  // namespace models", ""]
    return "\n".join(h)


# ---------------------------------------------------------------- areas

PARAM_SCALARS = {"string": "std::string", "int64": "int64_t", "int32": "int32_t", "bool": "bool"}


def param_info(m, p, where):
    name = ident(p.get("field"), where)
    if name in ("timeout", "Context", "HTTPClient"):
        fail(where, f"{name} is reserved")
    loc = p.get("in")
    if loc not in ("path", "query", "header", "body"):
        fail(where, "in must be path, query, header or body")
    wire = p.get("wire", name)
    required = bool(p.get("required", loc == "path"))
    if loc == "path" and not required:
        fail(where, "path parameters are required")
    t = p.get("type")
    coll = p.get("collection", "csv")
    if coll not in ("csv", "multi"):
        fail(where, "collection must be csv or multi")
    if loc == "body":
        bt = parse_type(t, where)
        m.check_type(bt, where)
        if bt.kind == "ref" or (bt.kind == "scalar" and bt.name == "json"):
            cpp = m.cpp(bt, "models::")
        else:
            cpp = f"std::optional<{m.cpp(bt, 'models::')}>"
        arg = m.cpp(bt, "models::")
        return dict(name=name, wire=wire, loc=loc, required=required, cpp=cpp, arg=arg, kind="body",
                    type=bt, default=p.get("default"), collection=coll)
    if t in PARAM_SCALARS:
        base = PARAM_SCALARS[t]
        kind = "scalar"
    elif t in ("[string]", "[int64]"):
        base = f"std::vector<{PARAM_SCALARS[t[1:-1]]}>"
        kind = "array"
    else:
        fail(where, f"parameter type must be string, int64, int32, bool, [string] or [int64], not {t!r}")
    if kind == "array" or not required:
        cpp = f"std::optional<{base}>"
    else:
        cpp = base
    if loc == "path" and kind != "scalar":
        fail(where, "path parameters are scalars")
    return dict(name=name, wire=wire, loc=loc, required=required, cpp=cpp, arg=base, kind=kind,
                scalar=t, default=p.get("default"), collection=coll)


def default_literal(pi):
    v = pi["default"]
    if pi["kind"] == "body":
        fail(pi["name"], "bodies have no defaults")
    if pi["kind"] == "array":
        if not isinstance(v, list):
            fail(pi["name"], "array default must be a list")
        inner = ", ".join(cstr(x) if isinstance(x, str) else str(int(x)) for x in v)
        return f"{pi['arg']}{{{inner}}}"
    if pi["scalar"] == "string":
        if not isinstance(v, str):
            fail(pi["name"], "default must be text")
        return f"std::string({cstr(v)})"
    if pi["scalar"] == "bool":
        return "true" if v else "false"
    if isinstance(v, bool) or not isinstance(v, int):
        fail(pi["name"], "default must be an integer")
    return f"{pi['arg']}({v})"


def payload_cpp(m, text, where):
    t = parse_type(text, where)
    m.check_type(t, where)
    return t, m.cpp(t, "models::")


def gen_area(m, f):
    area = f.area
    ns = area["namespace"]
    field = area["field"]
    where = f.path
    ops = []
    for o in f.operations:
        name = ident(o.get("name"), where)
        w = f"{where}: {name}"
        op_id = o.get("opId", lower_first(name))
        method = o.get("method", "").upper()
        if method not in ("GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"):
            fail(w, "bad method")
        path = o.get("path")
        if not isinstance(path, str) or not path.startswith("/"):
            fail(w, "path must start with /")
        params = [param_info(m, p, f"{w}.{p.get('field')}") for p in o.get("params", [])]
        names = [p["name"] for p in params]
        if len(set(names)) != len(names):
            fail(w, "duplicate parameter")
        for ph in re.findall(r"\{([^}]+)\}", path):
            if not any(p["loc"] == "path" and p["wire"] == ph for p in params):
                fail(w, f"path placeholder {{{ph}}} has no parameter")
        if sum(1 for p in params if p["loc"] == "body") > 1:
            fail(w, "one body at most")
        responses = []
        for r in o.get("responses", []):
            code = r.get("code")
            if code not in STATUS_NAMES:
                fail(w, f"status {code} has no name")
            payload = r.get("payload")
            pt = payload_cpp(m, payload, w) if payload else None
            if r.get("nullable"):
                # a list that an empty body or null leaves absent, written as null
                if not pt or not (pt[0].kind == "list" or (pt[0].kind == "named" and m.named[pt[0].name][1]["kind"] == "list")):
                    fail(w, f"status {code}: only a list payload is nullable")
                pt = (pt[0], f"models::NullableList<{pt[1]}>")
            responses.append(dict(code=code, status=STATUS_NAMES[code], payload=pt,
                                  cls=name + STATUS_NAMES[code]))
        responses.sort(key=lambda r: r["code"])
        if len({r["code"] for r in responses}) != len(responses):
            fail(w, "duplicate status")
        success = [r for r in responses if 200 <= r["code"] < 300]
        # the short form: at most two parameters, every non-body one required
        short = o.get("shortForm")
        auto_short = len(params) <= 2 and all(p["required"] or p["loc"] == "body" for p in params)
        if o.get("paramsOnly"):
            if short is not None:
                fail(w, "paramsOnly and shortForm exclude each other")
            auto_short = False
        if short is None:
            short = [p["name"] for p in params if p["loc"] != "body"] + \
                    [p["name"] for p in params if p["loc"] == "body"] if auto_short else None
        else:
            if not auto_short:
                fail(w, "shortForm given but the operation has optional or more than two parameters")
            if sorted(short) != sorted(names):
                fail(w, "shortForm must name every parameter")
        ops.append(dict(name=name, op_id=op_id, method=method, path=path, params=params,
                        responses=responses, success=success, short=short,
                        produces=o.get("produces", ["application/json"]),
                        consumes=o.get("consumes", ["application/json"]),
                        schemes=o.get("schemes", ["http", "https"]),
                        stem=o.get("textStem", text_stem(op_id))))
    # includes: every models header whose types the payloads or bodies use
    used = set()

    def collect(t):
        if t.kind in ("ref", "value", "named"):
            used.add(m.defining_file(t.name).stem)
        if t.elem:
            collect(t.elem)
    for op in ops:
        for r in op["responses"]:
            if r["payload"]:
                collect(r["payload"][0])
        for p in op["params"]:
            if p["kind"] == "body":
                collect(p["type"])
    h = [f"// Generated from {os.path.basename(f.path)}. Do not edit.", "#pragma once", "",
         "#include <chrono>", "#include <memory>", "#include <optional>", "#include <string>",
         "#include <tuple>", "#include <vector>", "",
         '#include "client/runtime.h"', '#include "client/record.h"']
    h += [f'#include "models/{s}.h"' for s in sorted(used)]
    h += ["", f"namespace client::{ns} {{", ""]
    c = [f"// Generated from {os.path.basename(f.path)}. Do not edit.",
         f'#include "client/{ns}/{ns}_client.h"', "", '#include "client/operation.h"',
         '#include "models/models.h"', "", f"namespace client::{ns} {{", ""]
    service = []  # (name, declaration)
    for op in ops:
        gen_params(op, h, c)
        gen_responses(m, op, h, c)
        gen_reader(op, h, c)
    # client
    h.append("// The operations of the area.")
    h.append("class ClientService {\n public:\n  virtual ~ClientService() = default;")
    decls = []
    for op in ops:
        decls += op_decls(op)
    decls.append(("SetTransport", "void SetTransport(std::shared_ptr<Runtime> transport)"))
    decls.sort(key=lambda d: d[0])
    for _, d in decls:
        h.append(f"  virtual {d} = 0;")
    h.append("};\n")
    h.append("class Client : public ClientService {\n public:")
    h.append("  Client(std::shared_ptr<Runtime> transport, std::shared_ptr<const Formats> formats)")
    h.append("      : transport_(std::move(transport)), formats_(std::move(formats)) {}")
    for _, d in decls:
        h.append(f"  {d} override;")
    h.append("\n private:\n  std::shared_ptr<Runtime> transport_;\n  std::shared_ptr<const Formats> formats_;\n};\n")
    h.append("std::shared_ptr<Client> New(std::shared_ptr<Runtime> transport, std::shared_ptr<const Formats> formats);\n")
    h.append(f"}}  // namespace client::{ns}\n")
    for op in ops:
        gen_methods(op, ns, c)
    c.append("void Client::SetTransport(std::shared_ptr<Runtime> transport) { transport_ = std::move(transport); }\n")
    c.append("std::shared_ptr<Client> New(std::shared_ptr<Runtime> transport, std::shared_ptr<const Formats> formats) {\n"
             "  return std::make_shared<Client>(std::move(transport), std::move(formats));\n}\n")
    c.append(f"}}  // namespace client::{ns}\n")
    return "\n".join(h), "\n".join(c)


def result_type(op):
    s = op["success"]
    if not s:
        return "core::Status"
    if len(s) == 1:
        return f"core::Result<std::shared_ptr<{s[0]['cls']}>>"
    return "core::Result<std::tuple<" + ", ".join(f"std::shared_ptr<{r['cls']}>" for r in s) + ">>"


def op_decls(op):
    rt = result_type(op)
    n = op["name"]
    pcls = n + "Params"
    if op["short"] is None:
        return [(n, f"{rt} {n}(const {pcls}& params = New{pcls}(), const ClientOptions& opts = {{}})")]
    byname = {p["name"]: p for p in op["params"]}
    args = []
    for a in op["short"]:
        p = byname[a]
        args.append(f"{arg_type(p)} {lower_first(a)}_")
    args.append("const ClientOptions& opts = {}")
    return [(n, f"{rt} {n}({', '.join(args)})"),
            (n + "WithParams", f"{rt} {n}WithParams(const {pcls}& params, const ClientOptions& opts = {{}})")]


def arg_type(p):
    if p["kind"] == "body":
        return f"{p['arg']}"
    return p["arg"]


def gen_params(op, h, c):
    n = op["name"] + "Params"
    h.append(f"class {n} : public RequestWriter {{\n public:")
    for p in op["params"]:
        h.append(f"  {p['cpp']} {p['name']}{{}};")
    h.append("  std::chrono::milliseconds timeout = kDefaultTimeout;")
    h.append("  std::optional<core::Context> Context;")
    h.append("  std::shared_ptr<transport::RoundTripper> HTTPClient;\n")
    h.append(f"  // Keeps only the documented defaults (and timeout, context, client).")
    h.append(f"  {n}& WithDefaults() {{ SetDefaults(); return *this; }}")
    h.append("  void SetDefaults();")
    h.append(f"  {n}& WithTimeout(std::chrono::milliseconds t) {{ timeout = t; return *this; }}")
    h.append("  void SetTimeout(std::chrono::milliseconds t) { timeout = t; }")
    h.append(f"  {n}& WithContext(core::Context ctx) {{ Context = std::move(ctx); return *this; }}")
    h.append("  void SetContext(core::Context ctx) { Context = std::move(ctx); }")
    h.append(f"  {n}& WithHTTPClient(std::shared_ptr<transport::RoundTripper> client) {{ HTTPClient = std::move(client); return *this; }}")
    h.append("  void SetHTTPClient(std::shared_ptr<transport::RoundTripper> client) { HTTPClient = std::move(client); }")
    for p in op["params"]:
        a = p["arg"]
        h.append(f"  {n}& With{p['name']}({a} v) {{ {p['name']} = std::move(v); return *this; }}")
        h.append(f"  void Set{p['name']}({a} v) {{ {p['name']} = std::move(v); }}")
    h.append("\n  core::Status WriteToRequest(ClientRequest& req, const Formats& formats) const override;")
    h.append("};")
    h.append(f"inline {n} New{n}() {{ return {{}}; }}\n")
    # defaults
    d = [f"void {n}::SetDefaults() {{", f"  {n} fresh;"]
    for p in op["params"]:
        if p["default"] is not None:
            d.append(f"  fresh.{p['name']} = {default_literal(p)};")
    d += ["  fresh.timeout = timeout;", "  fresh.Context = std::move(Context);",
          "  fresh.HTTPClient = std::move(HTTPClient);", "  *this = std::move(fresh);", "}"]
    c.append("\n".join(d))
    w = [f"core::Status {n}::WriteToRequest(ClientRequest& req, const Formats& formats) const {{",
         "  if (auto st = req.SetTimeout(timeout); !st) return st;"]
    for p in op["params"]:
        f_, wire = p["name"], cstr(p["wire"])
        if p["kind"] == "body":
            if p["cpp"].startswith("std::optional"):
                w.append(f"  if ({f_}) {{ if (auto st = req.SetBodyParam(client::BodyText(*{f_})); !st) return st; }}")
            elif p["type"].kind == "scalar":  # json
                w.append(f"  if (!{f_}.is_null()) {{ if (auto st = req.SetBodyParam(client::BodyText({f_})); !st) return st; }}")
            else:
                w.append(f"  if ({f_}) {{ if (auto st = req.SetBodyParam(client::BodyText({f_})); !st) return st; }}")
        elif p["loc"] == "path":
            w.append(f"  if (auto st = req.SetPathParam({wire}, client::ParamText({f_})); !st) return st;")
        elif p["loc"] == "header":
            if p["cpp"].startswith("std::optional"):
                w.append(f"  if ({f_}) {{ if (auto st = req.SetHeaderParam({wire}, {{client::ParamText(*{f_})}}); !st) return st; }}")
            else:
                w.append(f"  if (auto st = req.SetHeaderParam({wire}, {{client::ParamText({f_})}}); !st) return st;")
        elif p["kind"] == "array":
            fn = "QueryArrayMulti" if p["collection"] == "multi" else "QueryArrayCSV"
            w.append(f"  if ({f_} && !{f_}->empty()) {{ if (auto st = req.SetQueryParam({wire}, client::{fn}(*{f_})); !st) return st; }}")
        elif p["required"]:
            w.append(f"  if (auto t = client::ParamText({f_}); !t.empty()) {{ if (auto st = req.SetQueryParam({wire}, {{t}}); !st) return st; }}")
        else:
            if p["scalar"] == "string":
                w.append(f"  if ({f_} && !{f_}->empty()) {{ if (auto st = req.SetQueryParam({wire}, {{*{f_}}}); !st) return st; }}")
            else:
                w.append(f"  if ({f_}) {{ if (auto st = req.SetQueryParam({wire}, {{client::ParamText(*{f_})}}); !st) return st; }}")
    w += ["  (void)formats;", "  return {};", "}\n"]
    c.append("\n".join(w))


def gen_responses(m, op, h, c):
    for r in op["responses"]:
        cls = r["cls"]
        word = "Ok" if r["status"] == "OK" else r["status"]
        prefix = f"[{op['method']} {op['path']}]"
        label = op["stem"] + word
        h.append(f"class {cls} {{\n public:")
        if r["payload"]:
            h.append(f"  {r['payload'][1]} Payload{{}};")
            h.append(f"  const {r['payload'][1]}& GetPayload() const {{ return Payload; }}")
        h.append(f"  static constexpr int kCode = {r['code']};")
        h.append(f"  int Code() const {{ return kCode; }}")
        h.append("  bool IsCode(int code) const { return code == kCode; }")
        h.append("  bool IsSuccess() const { return kCode / 100 == 2; }")
        h.append("  bool IsRedirect() const { return kCode / 100 == 3; }")
        h.append("  bool IsClientError() const { return kCode / 100 == 4; }")
        h.append("  bool IsServerError() const { return kCode / 100 == 5; }")
        h.append(f"  // \"{prefix}[%d] {label}{' %s' if r['payload'] else ''}\"")
        h.append("  std::string Error() const;")
        h.append("  std::string String() const { return Error(); }")
        if r["payload"]:
            h.append("  core::Status ReadPayload(const ClientResponse& resp, const Consumer& consumer);")
        if not (200 <= r["code"] < 300):
            h.append("  // The record an operation returned as its error, if err is one of this status.")
            h.append(f"  static std::optional<{cls}> From(const core::Error& err);")
            h.append("  core::Error ToError() const;")
        h.append(f"}};\ninline std::shared_ptr<{cls}> New{cls}() {{ return std::make_shared<{cls}>(); }}\n")
        if r["payload"]:
            c.append(f"std::string {cls}::Error() const {{\n"
                     f"  return std::string({cstr(prefix)}) + \"[\" + std::to_string(kCode) + \"] \" + {cstr(label)} + \" \" + client::PayloadText(Payload);\n}}")
            init = f"  Payload = std::make_shared<models::{r['payload'][0].name}>();\n" if r["payload"][0].kind == "ref" else ""
            c.append(f"core::Status {cls}::ReadPayload(const ClientResponse& resp, const Consumer& consumer) {{\n"
                     f"{init}  return client::ReadPayload(resp, consumer, Payload);\n}}")
        else:
            c.append(f"std::string {cls}::Error() const {{\n"
                     f"  return std::string({cstr(prefix)}) + \"[\" + std::to_string(kCode) + \"] \" + {cstr(label)};\n}}")
        if not (200 <= r["code"] < 300):
            body = "(void)r;" if not r["payload"] else "(void)client::ReadPayloadText(err.payload(), r.Payload);"
            c.append(f"std::optional<{cls}> {cls}::From(const core::Error& err) {{\n"
                     f"  if (!err.Is(kResponseError) || err.status() != kCode) return std::nullopt;\n"
                     f"  {cls} r;\n  {body}\n  return r;\n}}")
            c.append(f"core::Error {cls}::ToError() const {{ return client::ResponseError(Error(), kCode, {{}}); }}")


def gen_reader(op, h, c):
    n = op["name"] + "Reader"
    h.append(f"class {n} : public ResponseReader {{\n public:")
    h.append(f"  explicit {n}(std::shared_ptr<const Formats> f) : formats(std::move(f)) {{}}")
    h.append("  std::shared_ptr<const Formats> formats;")
    h.append("  core::Result<std::any> ReadResponse(const ClientResponse& resp, const Consumer& consumer) const override;")
    h.append("};\n")
    r = [f"core::Result<std::any> {n}::ReadResponse(const ClientResponse& resp, const Consumer& consumer) const {{",
         "  switch (resp.Code()) {"]
    for x in op["responses"]:
        r.append(f"    case {x['code']}: {{")
        r.append(f"      auto result = New{x['cls']}();")
        if x["payload"]:
            r.append("      if (auto st = result->ReadPayload(resp, consumer); !st) return core::Fail(st.error());")
        if 200 <= x["code"] < 300:
            r.append("      return std::any(result);")
        else:
            r.append("      return core::Fail(client::ResponseError(result->Error(), resp.Code(), std::string(resp.Body())));")
        r.append("    }")
    r.append("    default:")
    r.append(f"      return core::Fail(APIError{{{cstr('[' + op['method'] + ' ' + op['path'] + '] ' + op['op_id'])}, resp.Code(), std::string(resp.Body())}}.ToError());")
    r.append("  }\n}\n")
    c.append("\n".join(r))


def gen_methods(op, ns, c):
    n = op["name"]
    pcls = n + "Params"
    rt = result_type(op)
    decls = op_decls(op)
    if op["short"] is not None:
        byname = {p["name"]: p for p in op["params"]}
        args = ", ".join(f"{arg_type(byname[a])} {lower_first(a)}_" for a in op["short"])
        sig = f"{rt} Client::{n}({args}{', ' if args else ''}const ClientOptions& opts)"
        body = [f"{sig} {{", f"  auto params = New{pcls}();"]
        for a in op["short"]:
            body.append(f"  params.{a} = std::move({lower_first(a)}_);")
        body.append(f"  return {n}WithParams(params, opts);\n}}")
        c.append("\n".join(body))
        name = n + "WithParams"
    else:
        name = n
    lst = lambda xs: "{" + ", ".join(cstr(x) for x in xs) + "}"
    fatal_name = op["op_id"] if len(op["success"]) <= 1 else ns
    m = [f"{rt} Client::{name}(const {pcls}& params, const ClientOptions& opts) {{",
         "  ClientOperation op;",
         f"  op.ID = {cstr(op['op_id'])};",
         f"  op.Method = {cstr(op['method'])};",
         f"  op.PathPattern = {cstr(op['path'])};",
         f"  op.ProducesMediaTypes = {lst(op['produces'])};",
         f"  op.ConsumesMediaTypes = {lst(op['consumes'])};",
         f"  op.Schemes = {lst(op['schemes'])};",
         f"  op.Params = std::make_shared<{pcls}>(params);",
         f"  op.Reader = std::make_shared<{n}Reader>(formats_);",
         "  op.Context = params.Context;",
         "  op.Client = params.HTTPClient;",
         "  ApplyOptions(op, opts);",
         "  auto result = transport_->Submit(op);",
         "  if (!result) return core::Fail(result.error());"]
    s = op["success"]
    if not s:
        m.append(f"  return core::Fail(UnexpectedSuccess({cstr(fatal_name)}, *result));")
    elif len(s) == 1:
        m.append(f"  if (auto* p = std::any_cast<std::shared_ptr<{s[0]['cls']}>>(&*result)) return *p;")
        m.append(f"  return core::Fail(UnexpectedSuccess({cstr(fatal_name)}, *result));")
    else:
        for i, x in enumerate(s):
            m.append(f"  if (auto* p = std::any_cast<std::shared_ptr<{x['cls']}>>(&*result)) {{")
            m.append(f"    {rt[len('core::Result<'):-1]} slots;")
            m.append(f"    std::get<{i}>(slots) = *p;")
            m.append("    return slots;\n  }")
        m.append(f"  return core::Fail(UnexpectedSuccess({cstr(fatal_name)}, *result));")
    m.append("}\n")
    c.append("\n".join(m))


def gen_areas(m):
    h = ["// Generated. Do not edit.", "#pragma once", "", "#include <memory>", "", "namespace client {", "",
         "class Runtime;", "class Formats;"]
    for a in m.areas:
        h.append(f"namespace {a.area['namespace']} {{ class Client; }}")
    h += ["", "// One service client per API area.", "struct AreaClients {"]
    for a in m.areas:
        h.append(f"  std::shared_ptr<{a.area['namespace']}::Client> {a.area['field']};")
    h += ["", " protected:",
          "  void BuildAreas(const std::shared_ptr<Runtime>& transport, const std::shared_ptr<const Formats>& formats);",
          "  void SetAreaTransports(const std::shared_ptr<Runtime>& transport);",
          "};", "", "}  // namespace client", ""]
    c = ["// Generated. Do not edit.", '#include "client/areas.h"', ""]
    c += [f'#include "client/{a.area["namespace"]}/{a.area["namespace"]}_client.h"' for a in m.areas]
    c += ["", "namespace client {", "",
          "void AreaClients::BuildAreas(const std::shared_ptr<Runtime>& transport, const std::shared_ptr<const Formats>& formats) {"]
    c += [f"  {a.area['field']} = {a.area['namespace']}::New(transport, formats);" for a in m.areas]
    c += ["  (void)transport;", "  (void)formats;", "}", "",
          "void AreaClients::SetAreaTransports(const std::shared_ptr<Runtime>& transport) {"]
    c += [f"  {a.area['field']}->SetTransport(transport);" for a in m.areas]
    c += ["  (void)transport;", "}", "", "}  // namespace client", ""]
    return "\n".join(h), "\n".join(c)


def once(fn):
    """fn's result, computed on first use."""
    memo = []

    def get():
        if not memo:
            memo.append(fn())
        return memo[0]
    return get


def outputs(m, root=True):
    """Path under the output directory -> function giving its text."""
    out = {}
    out["models/fwd.h"] = lambda: gen_fwd(m)
    out["models/models.h"] = lambda: "\n".join(
        ["// Generated. Do not edit.", "#pragma once", ""] +
        [f'#include "models/{f.stem}.h"' for f in m.files] + [""])
    for f in m.files:
        mk = once(lambda f=f: gen_models(m, f))
        out[f"models/{f.stem}.h"] = lambda mk=mk: mk()[0]
        out[f"models/{f.stem}.cpp"] = lambda mk=mk: mk()[1]
        if f.area:
            ns = f.area["namespace"]
            mka = once(lambda f=f: gen_area(m, f))
            out[f"client/{ns}/{ns}_client.h"] = lambda mka=mka: mka()[0]
            out[f"client/{ns}/{ns}_client.cpp"] = lambda mka=mka: mka()[1]
    if root:
        mkr = once(lambda: gen_areas(m))
        out["client/areas.h"] = lambda: mkr()[0]
        out["client/areas.cpp"] = lambda: mkr()[1]
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--no-root", action="store_true", help="leave out the root client's area list")
    ap.add_argument("files", nargs="*")
    args = ap.parse_args()
    try:
        m = load(args.files)
        out = outputs(m, root=not args.no_root)
        texts = {rel: gen() for rel, gen in out.items()}  # finds every fault, also for --list
        if args.list:
            for rel in texts:
                print(os.path.join(args.out, rel))
            return 0
    except DescriptionError as e:
        print(f"codegen: {e}", file=sys.stderr)
        return 1
    for rel, text in texts.items():
        path = os.path.join(args.out, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        old = None
        if os.path.exists(path):
            with open(path, encoding="utf-8") as fh:
                old = fh.read()
        if old != text:  # untouched files keep their time stamps
            with open(path, "w", encoding="utf-8") as fh:
                fh.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
