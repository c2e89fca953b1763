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


def write_if_changed(path, text):
    """Writes text to path unless it already holds it, so builds stay incremental."""
    old = None
    if os.path.exists(path):
        with open(path) as f:
            old = f.read()
    if old != text:
        with open(path, "w") as f:
            f.write(text)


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
        base = d.get("base", NAMED_BASES.get(kind, kind))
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


def read_description(path):
    with open(path, encoding="utf-8") as fh:
        try:
            desc = json.load(fh)
        except json.JSONDecodeError as e:
            fail(path, f"invalid JSON: {e}")
    extra = set(desc) - {"area", "records", "namedTypes", "operations", "description", "stripNul"}
    if extra:
        fail(path, f"unknown keys {sorted(extra)}")
    return File(path, desc)


NAMED_KINDS = ("string", "integer", "float", "json", "bytes", "list", "map")
# The base type of each kind of alias named type; integer takes "base".
NAMED_BASES = {"string": "string", "integer": "int64", "float": "float64", "json": "json", "bytes": "bytes"}


def declare(model, f):
    """Adds the records, named types and area of one file to the model."""
    for rec in f.records:
        name = ident(rec.get("name"), f.path)
        if name in model.records or name in model.named:
            fail(f.path, f"{name} declared twice")
        model.records[name] = (f, rec)
    for named in f.named:
        name = ident(named.get("name"), f.path)
        if name in model.records or name in model.named:
            fail(f.path, f"{name} declared twice")
        if named.get("kind") not in NAMED_KINDS:
            fail(f"{f.path}: {name}", "kind must be " + ", ".join(NAMED_KINDS[:-1]) + " or " + NAMED_KINDS[-1])
        model.named[name] = (f, named)
    if f.area:
        if not f.operations:
            fail(f.path, "an area needs operations")
        model.areas.append(f)
    elif f.operations:
        fail(f.path, "operations need an area")


def check_references(model):
    """Every type a record field or named type uses is declared somewhere."""
    for f in model.files:
        for rec in f.records:
            if "allOf" in rec:
                check_composite(model, rec, f"{f.path}: {rec['name']}")
            for fld in rec.get("fields", []):
                where = f"{f.path}: {rec['name']}.{fld.get('field')}"
                model.check_type(parse_type(fld.get("type"), where), where)
        for named in f.named:
            if named["kind"] in ("list", "map"):
                model.check_type(parse_type(named.get("of"), named["name"]), f"{f.path}: {named['name']}")


def check_areas(model):
    """Area fields are identifiers used once; namespaces are snake_case."""
    path_of_field = {}
    for a in model.areas:
        field = ident(a.area.get("field"), a.path)
        if not re.fullmatch(r"[a-z][a-z0-9_]*", a.area.get("namespace") or ""):
            fail(a.path, "area namespace must be snake_case")
        if field in path_of_field:
            fail(a.path, f"area field {field} also in {path_of_field[field]}")
        path_of_field[field] = a.path


def load(paths):
    model = Model()
    for path in sorted(paths):
        f = read_description(path)
        model.files.append(f)
        declare(model, f)
    check_references(model)
    check_areas(model)
    model.areas.sort(key=lambda a: a.area["field"].lower())
    return model


# ---------------------------------------------------------------- records

def check_composite(model, rec, where):
    """A record made of parts: records whose fields and keys do not meet."""
    parts = rec["allOf"]
    if not isinstance(parts, list) or len(parts) < 2:
        fail(where, "allOf needs two parts or more")
    if rec.get("fields") or rec.get("valueSets"):
        fail(where, "a record of parts has no fields or value sets of its own")
    seen = {}
    for i, p in enumerate(parts):
        ident(p, where)
        if p not in model.records:
            fail(where, f"unknown part {p}")
        if p == rec["name"] or p in parts[:i]:
            fail(where, f"part {p} given twice or is the record itself")
        for fld in record_fields(model, p, where):
            for what in (fld.get("field"), "key " + str(fld.get("key"))):
                if what in seen:
                    fail(where, f"parts {seen[what]} and {p} both have {what}")
                seen[what] = p


def record_fields(model, name, where, busy=()):
    """Field descriptions of a record, those of its parts for a record of parts."""
    r = model.records[name][1]
    if "allOf" not in r:
        return r.get("fields", [])
    if name in busy:
        fail(where, f"{name} is a part of itself")
    return [f for p in r["allOf"] if p in model.records for f in record_fields(model, p, where, busy + (name,))]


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


def gen_composite(rec, header, source, strip_nul=False):
    """A record made of its parts: written as their objects joined in order,
    read by every part from the whole object in turn."""
    n = rec["name"]
    parts = rec["allOf"]
    header.append(f"// Made of {', '.join(parts)}.")
    header.append(f"struct {n} : {', '.join(parts)} {{")
    header.append("""  core::Status DecodeJSON(const JSON& j);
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
    source.append("\n".join(dec))
    source.append("\n".join([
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
        source.append("\n".join(v))
    z = " && ".join(f"{p}::IsZero()" for p in parts)
    source.append(f"bool {n}::IsZero() const {{ return {z}; }}")
    source.append(binary_methods(n, strip_nul))


def field_info(model, rec_name, desc, where):
    """C++ declaration facts for one record field."""
    name = ident(desc.get("field"), where)
    key = desc.get("key")
    if not isinstance(key, str):
        fail(where, "field needs a key")
    t = parse_type(desc["type"], where)
    required = bool(desc.get("required", False))
    omit = desc.get("omitEmpty", not required)
    if required and omit:
        fail(where, "a required field is always written")
    base = model.cpp(t, "::models::")  # a field may share its type's name
    if t.kind in ("ref",) or (t.kind == "scalar" and t.name == "json"):
        cpp = base  # null already means unset
        nullable = True
    elif required or desc.get("nullable") or (t.kind in ("list", "map") and not omit) or \
            (t.kind == "named" and not omit and model.named[t.name][1]["kind"] in ("list", "map")):
        cpp = f"std::optional<{base}>"
        nullable = True
    else:
        cpp = base
        nullable = False
    return dict(name=name, key=key, type=t, cpp=cpp, required=required, omit=omit,
                nullable=nullable, desc=desc)


def enum_texts(values):
    out = []
    for v in values:
        if isinstance(v, bool) or not isinstance(v, (str, int, float)):
            fail("enum", f"bad value {v!r}")
        out.append(v if isinstance(v, str) else json.dumps(v))
    return out


def gen_named_struct(model, desc, header, source):
    n = desc["name"]
    t = parse_type(desc["of"], n)
    base = model.cpp(Type(desc["kind"], elem=t))
    header.append(f"""struct {n} : {base} {{
  using {base}::{'vector' if desc['kind'] == 'list' else 'map'};
  core::Status DecodeJSON(const JSON& j);
  OJSON EncodeJSON() const;
  Validation Validate(const client::Formats& formats) const;
  Validation ContextValidate(const core::Context& ctx, const client::Formats& formats) const;
}};
""")
    by_value = t.kind == "value"
    acc = "e." if by_value else "e->"
    absent = "codec::IsZero(e)" if by_value else "!e"
    skip_empty = bool(desc.get("skipEmpty"))
    if skip_empty and (desc["kind"] != "list" or by_value):
        fail(n, "skipEmpty is for lists of ref: records")
    if desc["kind"] == "list":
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
    if desc["kind"] == "map":
        ctx_walk = ctx_walk.replace(f'if ({absent}) return validate::Required(k, "body", true);', f"if ({absent}) continue;")
    source.append(f"""core::Status {n}::DecodeJSON(const JSON& j) {{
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


NUMERIC_SCALARS = ("int64", "int32", "uint64", "uint32", "uint16", "uint8", "float64", "float32", "bool")


def field_initializer(model, field):
    """"{}" for a plain numeric field, which C++ would leave unset otherwise."""
    if field["nullable"]:
        return ""
    typ = field["type"]
    if typ.kind == "scalar" and typ.name in NUMERIC_SCALARS:
        return "{}"
    if typ.kind == "named" and not model.named_is_struct(typ.name) and \
            model.named[typ.name][1]["kind"] in ("integer", "float"):
        return "{}"
    return ""


def record_fields_checked(model, rec, where):
    """field_info of every field of rec; a name or key used twice is an error."""
    name = rec["name"]
    fields = [field_info(model, name, f, f"{where}: {name}.{f.get('field')}") for f in rec.get("fields", [])]
    seen = set()
    for field in fields:
        if field["name"] in seen or field["key"] in seen:
            fail(where, f"{name}: duplicate field {field['name']}")
        seen.add(field["name"])
    return fields


def gen_value_sets(rec, header, source, where):
    name = rec["name"]
    for value_set, values in sorted(rec.get("valueSets", {}).items()):
        ident(value_set, where)
        header.append(f"  // Allowed values, in order.")
        header.append(f"  static const std::vector<std::string>& {value_set}Values();")
        source.append(f"const std::vector<std::string>& {name}::{value_set}Values() {{\n"
                      f"  static const std::vector<std::string> values = validate::EnumList({cstr(json.dumps(values))});\n"
                      f"  return values;\n}}")


def record_decoder(name, fields, recursive=False):
    lines = [f"core::Status {name}::DecodeJSON(const JSON& j) {{",
             f"  if (!j.is_object()) return codec::TypeError(j, {cstr(name)}, \"an object\");"]
    if recursive:
        # a record that holds itself: every level of outside input counts
        lines.append(f"  codec::Level level;\n  if (!level) return core::Fail(core::DepthError({cstr(name)}));")
    for field in fields:
        lines.append(f"  if (auto it = codec::Find(j, {cstr(field['key'])}); it != j.end()) {{")
        lines.append(f"    if (auto st = codec::Read(*it, {field['name']}, {cstr(name + '.' + field['key'])}); !st) return st;")
        lines.append("  }")
    lines.append("  return {};\n}")
    return "\n".join(lines)


def record_encoder(name, fields):
    lines = [f"OJSON {name}::EncodeJSON() const {{", "  OJSON j = OJSON::object();"]
    for field in fields:
        t = field["type"]
        if field["omit"] and field["nullable"] and t.kind == "scalar" and t.name in NUMERIC_SCALARS + ("string",):
            # a nullable value is written whenever set, false, 0 and "" included
            lines.append(f"  if ({field['name']}.has_value()) j[{cstr(field['key'])}] = codec::Write({field['name']});")
        elif field["omit"]:
            lines.append(f"  if (!codec::IsEmpty({field['name']})) j[{cstr(field['key'])}] = codec::Write({field['name']});")
        else:
            lines.append(f"  j[{cstr(field['key'])}] = codec::Write({field['name']});")
    lines.append("  return j;\n}")
    return "\n".join(lines)


def scalar_rules(field, value_expr):
    """The checks of format, enum, length and pattern on a field's value."""
    desc = field["desc"]
    typ = field["type"]
    key = cstr(field["key"])
    rules = []
    format_name = desc.get("format")
    if typ.kind == "scalar" and typ.name == "date-time" and not format_name:
        format_name = "date-time"
    if format_name:
        rules.append(
            f"if (auto v = validate::FormatOf({key}, \"body\", {cstr(format_name)}, codec::Text({value_expr}), formats)) return v;")
    if "enum" in desc:
        enum_texts(desc["enum"])
        allowed = json.dumps(desc["enum"])
        rules.append(
            f"static const std::vector<std::string> allowed = validate::EnumList({cstr(allowed)});\n"
            f"    if (auto v = validate::Enum({key}, \"body\", codec::Text({value_expr}), allowed)) return v;")
    if "minLength" in desc:
        rules.append(f"if (auto v = validate::MinLength({key}, \"body\", {value_expr}, {int(desc['minLength'])})) return v;")
    if "maxLength" in desc:
        rules.append(f"if (auto v = validate::MaxLength({key}, \"body\", {value_expr}, {int(desc['maxLength'])})) return v;")
    if "pattern" in desc:
        rules.append(
            f"static const validate::Pattern pattern({cstr(desc['pattern'])});\n"
            f"    if (auto v = pattern.Check({key}, \"body\", {value_expr})) return v;")
    return rules


def field_checks(model, field):
    """Statements of Validate for one field, each returning its failure."""
    typ = field["type"]
    name = field["name"]
    key = cstr(field["key"])
    checks = []
    if field["nullable"] and typ.kind != "ref" and not (typ.kind == "scalar" and typ.name == "json"):
        present, value_expr = f"{name}.has_value()", f"(*{name})"
    else:
        present, value_expr = None, name
    if field["required"]:
        checks.append(f"if (auto v = validate::Required({key}, \"body\", codec::Missing({name}))) return v;")
    rules = scalar_rules(field, value_expr)
    if rules:
        cond = present if present else f"!codec::IsZero({name})"
        if field["required"] and present is None:
            cond = f"!codec::Missing({name})"
        checks.append(f"if ({cond}) {{\n    " + "\n    ".join(rules) + "\n  }")
    nested = nested_validation(model, field, "Validate(formats)")
    if nested:
        checks.append(nested)
    return checks


def field_context_checks(model, field):
    """Statements of ContextValidate for one field."""
    checks = []
    if field["desc"].get("readOnly"):
        checks.append(f"if (auto v = validate::ReadOnly(ctx, {cstr(field['key'])}, \"body\", codec::IsZero({field['name']}))) return v;")
    nested = nested_validation(model, field, "ContextValidate(ctx, formats)", ctx=True)
    if nested:
        checks.append(nested)
    return checks


def validator(signature, checks_per_field):
    """A validation method gathering the first failure of every field."""
    lines = [signature, "  std::vector<ValidationError> res;"]
    for checks in checks_per_field:
        if checks:
            lines.append(f"  if (auto v = [&]() -> Validation {{\n  " + "\n  ".join(checks) +
                         "\n  return std::nullopt;\n  }()) res.push_back(std::move(*v));")
    lines.append("  if (res.empty()) return std::nullopt;\n  return ValidationError::Composite(std::move(res));\n}")
    return "\n".join(lines)


def gen_record(model, rec, header, source, where, strip_nul=False):
    name = rec["name"]
    fields = record_fields_checked(model, rec, where)
    header.append(f"struct {name} {{")
    for field in fields:
        header.append(f"  {field['cpp']} {field['name']}{field_initializer(model, field)};")
    gen_value_sets(rec, header, source, where)
    header.append(f"""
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
    unset = " && ".join(f"codec::IsUnset({field['name']})" for field in fields) or "true"
    source.append(f"bool {name}::IsZero() const {{ return {unset}; }}")
    source.append(record_decoder(name, fields, bool(rec.get("recursive"))))
    source.append(record_encoder(name, fields))
    source.append(validator(f"Validation {name}::Validate(const client::Formats& formats) const {{",
                            [field_checks(model, field) for field in fields]))
    source.append(validator(
        f"Validation {name}::ContextValidate(const core::Context& ctx, const client::Formats& formats) const {{",
        [field_context_checks(model, field) for field in fields]))
    source.append(binary_methods(name, strip_nul))


def nested_validation(model, field, call, ctx=False):
    """Validation of nested records, list elements and map entries of a field."""
    t = field["type"]
    name, key = field["name"], field["key"]
    k = cstr(key)
    deref = f"(*{name})" if (field["nullable"] and t.kind not in ("ref",)) else name
    opt = field["nullable"] and t.kind not in ("ref",)
    guard = f"if ({name}.has_value()) " if opt else ""
    if t.kind == "ref":
        return f"if ({name}) {{ if (auto v = {name}->{call}) return v->Prefixed({k}); }}"
    if t.kind == "value":
        return f"{guard}if (auto v = {deref}.{call}) return v->Prefixed({k});"
    if t.kind == "named" and model.named_is_struct(t.name):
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


def order_records(model, f):
    """Named structs and records of a file, each after what it holds by value."""
    items = [("named", d) for d in f.named if model.named_is_struct(d["name"])] + [("record", r) for r in f.records]
    byname = {d["name"]: (k, d) for k, d in items}
    done, out, busy = set(), [], set()

    def deps(k, d):
        if k == "named":
            return model.value_deps(parse_type(d["of"], d["name"]))
        s = set(d.get("allOf", []))
        for fld in d.get("fields", []):
            s |= model.value_deps(parse_type(fld["type"], d["name"]))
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


def gen_models(model, f):
    ordered, deps = order_records(model, f)
    includes = sorted({model.defining_file(d).stem for d in deps} - {f.stem})
    header = ["// Generated from " + os.path.basename(f.path) + ". Do not edit.", "#pragma once", "",
         '#include "client/record.h"', '#include "models/fwd.h"']
    header += [f'#include "models/{s}.h"' for s in includes]
    header += ["", "namespace models {", ""]
    source = ["// Generated from " + os.path.basename(f.path) + ". Do not edit.",
         f'#include "models/{f.stem}.h"', '#include "models/models.h"', "", "namespace models {", ""]
    for k, d in ordered:
        strip_nul = bool(d.get("stripNul", f.desc.get("stripNul", False)))
        if k == "named":
            gen_named_struct(model, d, header, source)
        elif "allOf" in d:
            gen_composite(d, header, source, strip_nul)
        else:
            gen_record(model, d, header, source, f.path, strip_nul)
    header += ["}  // namespace models", ""]
    source += ["}  // namespace models", ""]
    return "\n".join(header), "\n".join(source)


def gen_fwd(model):
    header = ["// Generated. Do not edit.", "#pragma once", "", '#include "client/record.h"', "",
         "namespace models {", ""]
    for n in sorted(model.records):
        header.append(f"struct {n};")
    for n in sorted(model.named):
        if model.named_is_struct(n):
            header.append(f"struct {n};")
    header.append("")
    # aliases may refer to each other; order by dependency on other aliases
    aliases = [n for n in model.named if not model.named_is_struct(n)]
    done = set()

    def emit(n):
        if n in done:
            return
        done.add(n)
        d = model.named[n][1]
        if d["kind"] in ("list", "map"):
            t = parse_type(d["of"], n)
            stack = [t]
            while stack:
                x = stack.pop()
                if x.kind == "named" and not model.named_is_struct(x.name):
                    emit(x.name)
                if x.elem:
                    stack.append(x.elem)
        header.append(f"using {n} = {model.named_base(n)};")

    for n in sorted(aliases):
        emit(n)
    header += ["", "}  // namespace models", ""]
    return "\n".join(header)


# ---------------------------------------------------------------- areas

PARAM_SCALARS = {"string": "std::string", "int64": "int64_t", "int32": "int32_t", "bool": "bool"}


def param_info(model, desc, where):
    name = ident(desc.get("field"), where)
    if name in ("timeout", "Context", "HTTPClient"):
        fail(where, f"{name} is reserved")
    loc = desc.get("in")
    if loc not in ("path", "query", "header", "body"):
        fail(where, "in must be path, query, header or body")
    wire = desc.get("wire", name)
    required = bool(desc.get("required", loc == "path"))
    if loc == "path" and not required:
        fail(where, "path parameters are required")
    t = desc.get("type")
    coll = desc.get("collection", "csv")
    if coll not in ("csv", "multi"):
        fail(where, "collection must be csv or multi")
    if loc == "body" and t == "any":
        # Any value: JSON, or raw bytes sent byte for byte.
        return dict(name=name, wire=wire, loc=loc, required=required, cpp="std::optional<models::AnyBody>",
                    arg="models::AnyBody", kind="body", type=None, default=desc.get("default"), collection=coll)
    if loc == "body":
        bt = parse_type(t, where)
        model.check_type(bt, where)
        if bt.kind == "ref" or (bt.kind == "scalar" and bt.name == "json"):
            cpp = model.cpp(bt, "models::")
        else:
            cpp = f"std::optional<{model.cpp(bt, 'models::')}>"
        arg = model.cpp(bt, "models::")
        return dict(name=name, wire=wire, loc=loc, required=required, cpp=cpp, arg=arg, kind="body",
                    type=bt, default=desc.get("default"), collection=coll)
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
                scalar=t, default=desc.get("default"), collection=coll)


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


def payload_cpp(model, text, where):
    t = parse_type(text, where)
    model.check_type(t, where)
    return t, model.cpp(t, "models::")


def operation_responses(model, desc, name, where):
    """The responses of an operation, by status code."""
    responses = []
    for resp in desc.get("responses", []):
        code = resp.get("code")
        if code not in STATUS_NAMES:
            fail(where, f"status {code} has no name")
        payload = resp.get("payload")
        payload_type = payload_cpp(model, payload, where) if payload else None
        if resp.get("nullable"):
            payload_type = nullable_payload(model, payload_type, f"{where}: status {code}")
        responses.append(dict(code=code, status=STATUS_NAMES[code], payload=payload_type,
                              cls=name + STATUS_NAMES[code],
                              text_omits=text_omits(model, resp, payload_type, f"{where}: status {code}")))
    responses.sort(key=lambda r: r["code"])
    if len({r["code"] for r in responses}) != len(responses):
        fail(where, "duplicate status")
    return responses


def nullable_payload(model, payload_type, where):
    """A list, map or bytes payload that an empty body or null leaves absent,
    written as null; the lists a map holds are nullable too."""
    if not payload_type or not (is_list_type(model, payload_type[0]) or is_map_type(model, payload_type[0]) or
                                (payload_type[0].kind == "scalar" and payload_type[0].name == "bytes")):
        fail(where, "only a list, map or bytes payload is nullable")
    t, cpp = payload_type
    if t.kind == "map" and t.elem.kind == "list":
        cpp = f"std::map<std::string, models::NullableList<{model.cpp(t.elem, 'models::')}>>"
    return (t, f"models::NullableList<{cpp}>")


def text_omits(model, resp, payload_type, where):
    """JSON keys that the record's text leaves out of the payload's records."""
    keys = resp.get("textOmits", [])
    if not keys:
        return []
    if not isinstance(keys, list) or not all(isinstance(k, str) and k for k in keys):
        fail(where, "textOmits must be a list of keys")
    t = payload_type[0] if payload_type else None
    if t and t.kind == "list":
        t = t.elem
    if not t or t.kind not in ("ref", "value"):
        fail(where, "textOmits needs a record payload or a list of records")
    known = {f.get("key") for f in record_fields(model, t.name, where)}
    for k in keys:
        if k not in known:
            fail(where, f"textOmits: {t.name} has no key {k}")
    return keys


def is_map_type(model, typ):
    return typ.kind == "map" or (typ.kind == "named" and model.named[typ.name][1]["kind"] == "map")


def is_list_type(model, typ):
    return typ.kind == "list" or (typ.kind == "named" and model.named[typ.name][1]["kind"] == "list")


def short_form(desc, params, where):
    """Parameter names of the short method (at most two parameters, every
    non-body one required), None when the operation has none."""
    names = [p["name"] for p in params]
    given = desc.get("shortForm")
    allowed = len(params) <= 2 and all(p["required"] or p["loc"] == "body" for p in params)
    if desc.get("paramsOnly"):
        if given is not None:
            fail(where, "paramsOnly and shortForm exclude each other")
        allowed = False
    if given is None:
        if not allowed:
            return None
        return [p["name"] for p in params if p["loc"] != "body"] + [p["name"] for p in params if p["loc"] == "body"]
    if not allowed:
        fail(where, "shortForm given but the operation has optional or more than two parameters")
    if sorted(given) != sorted(names):
        fail(where, "shortForm must name every parameter")
    return given


def operation_params(model, desc, path, where):
    params = [param_info(model, p, f"{where}.{p.get('field')}") for p in desc.get("params", [])]
    names = [p["name"] for p in params]
    if len(set(names)) != len(names):
        fail(where, "duplicate parameter")
    for placeholder in re.findall(r"\{([^}]+)\}", path):
        if not any(p["loc"] == "path" and p["wire"] == placeholder for p in params):
            fail(where, f"path placeholder {{{placeholder}}} has no parameter")
    if sum(1 for p in params if p["loc"] == "body") > 1:
        fail(where, "one body at most")
    return params


def operation_info(model, desc, file_path):
    """Everything the generator needs of one operation description."""
    name = ident(desc.get("name"), file_path)
    where = f"{file_path}: {name}"
    op_id = desc.get("opId", lower_first(name))
    method = desc.get("method", "").upper()
    if method not in ("GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"):
        fail(where, "bad method")
    path = desc.get("path")
    if not isinstance(path, str) or not path.startswith("/"):
        fail(where, "path must start with /")
    params = operation_params(model, desc, path, where)
    responses = operation_responses(model, desc, name, where)
    return dict(name=name, op_id=op_id, method=method, path=path, params=params,
                responses=responses, success=[r for r in responses if 200 <= r["code"] < 300],
                short=short_form(desc, params, where),
                produces=desc.get("produces", ["application/json"]),
                consumes=desc.get("consumes", ["application/json"]),
                schemes=desc.get("schemes", ["http", "https"]),
                stem=desc.get("textStem", text_stem(op_id)))


def models_used(model, ops):
    """Stems of the models headers whose types the payloads or bodies use."""
    used = set()

    def collect(typ):
        if typ.kind in ("ref", "value", "named"):
            used.add(model.defining_file(typ.name).stem)
        if typ.elem:
            collect(typ.elem)
    for op in ops:
        for resp in op["responses"]:
            if resp["payload"]:
                collect(resp["payload"][0])
        for param in op["params"]:
            if param["kind"] == "body" and param["type"]:
                collect(param["type"])
    return used


def gen_service(ops, header):
    """The abstract service of an area and the client implementing it."""
    decls = [d for op in ops for d in op_decls(op)]
    decls.append(("SetTransport", "void SetTransport(std::shared_ptr<Runtime> transport)"))
    decls.sort(key=lambda d: d[0])
    header.append("// The operations of the area.")
    header.append("class ClientService {\n public:\n  virtual ~ClientService() = default;")
    for _, decl in decls:
        header.append(f"  virtual {decl} = 0;")
    header.append("};\n")
    header.append("class Client : public ClientService {\n public:")
    header.append("  Client(std::shared_ptr<Runtime> transport, std::shared_ptr<const Formats> formats)")
    header.append("      : transport_(std::move(transport)), formats_(std::move(formats)) {}")
    for _, decl in decls:
        header.append(f"  {decl} override;")
    header.append("\n private:\n  std::shared_ptr<Runtime> transport_;\n  std::shared_ptr<const Formats> formats_;\n};\n")
    header.append("std::shared_ptr<Client> New(std::shared_ptr<Runtime> transport, std::shared_ptr<const Formats> formats);\n")


def gen_area(model, f):
    ns = f.area["namespace"]
    ops = [operation_info(model, desc, f.path) for desc in f.operations]
    generated_from = f"// Generated from {os.path.basename(f.path)}. Do not edit."
    header = [generated_from, "#pragma once", "",
              "#include <chrono>", "#include <memory>", "#include <optional>", "#include <string>",
              "#include <tuple>", "#include <vector>", "",
              '#include "client/runtime.h"', '#include "client/record.h"']
    header += [f'#include "models/{stem}.h"' for stem in sorted(models_used(model, ops))]
    header += ["", f"namespace client::{ns} {{", ""]
    source = [generated_from,
              f'#include "client/{ns}/{ns}_client.h"', "", '#include "client/operation.h"',
              '#include "models/models.h"', "", f"namespace client::{ns} {{", ""]
    for op in ops:
        gen_params(op, header, source)
        gen_responses(model, op, header, source)
        gen_reader(op, header, source)
    gen_service(ops, header)
    header.append(f"}}  // namespace client::{ns}\n")
    for op in ops:
        gen_methods(op, ns, source)
    source.append("void Client::SetTransport(std::shared_ptr<Runtime> transport) { transport_ = std::move(transport); }\n")
    source.append("std::shared_ptr<Client> New(std::shared_ptr<Runtime> transport, std::shared_ptr<const Formats> formats) {\n"
                  "  return std::make_shared<Client>(std::move(transport), std::move(formats));\n}\n")
    source.append(f"}}  // namespace client::{ns}\n")
    return "\n".join(header), "\n".join(source)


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


def gen_params(op, header, source):
    cls = op["name"] + "Params"
    header.append(f"class {cls} : public RequestWriter {{\n public:")
    for param in op["params"]:
        header.append(f"  {param['cpp']} {param['name']}{{}};")
    header.append("  std::chrono::milliseconds timeout = kDefaultTimeout;")
    header.append("  std::optional<core::Context> Context;")
    header.append("  std::shared_ptr<transport::RoundTripper> HTTPClient;\n")
    if any(param["default"] is not None for param in op["params"]):
        header.append("  // Keeps only the documented defaults (and timeout, context, client).")
    else:
        header.append("  // No parameter has a documented default: changes nothing.")
    header.append(f"  {cls}& WithDefaults() {{ SetDefaults(); return *this; }}")
    header.append("  void SetDefaults();")
    header.append(f"  {cls}& WithTimeout(std::chrono::milliseconds t) {{ timeout = t; return *this; }}")
    header.append("  void SetTimeout(std::chrono::milliseconds t) { timeout = t; }")
    header.append(f"  {cls}& WithContext(core::Context ctx) {{ Context = std::move(ctx); return *this; }}")
    header.append("  void SetContext(core::Context ctx) { Context = std::move(ctx); }")
    header.append(f"  {cls}& WithHTTPClient(std::shared_ptr<transport::RoundTripper> client) {{ HTTPClient = std::move(client); return *this; }}")
    header.append("  void SetHTTPClient(std::shared_ptr<transport::RoundTripper> client) { HTTPClient = std::move(client); }")
    for param in op["params"]:
        field, arg = param["name"], param["arg"]
        header.append(f"  {cls}& With{field}({arg} v) {{ {field} = std::move(v); return *this; }}")
        header.append(f"  void Set{field}({arg} v) {{ {field} = std::move(v); }}")
    header.append("\n  core::Status WriteToRequest(ClientRequest& req, const Formats& formats) const override;")
    header.append("};")
    header.append(f"inline {cls} New{cls}() {{ return {{}}; }}\n")
    source.append(params_defaults(op, cls))
    source.append(params_writer(op, cls))


def params_defaults(op, cls):
    """SetDefaults: a record without documented defaults stays as it is; one
    with them keeps only those (and timeout, context and client)."""
    if all(param["default"] is None for param in op["params"]):
        return f"void {cls}::SetDefaults() {{}}"
    lines = [f"void {cls}::SetDefaults() {{", f"  {cls} fresh;"]
    for param in op["params"]:
        if param["default"] is not None:
            lines.append(f"  fresh.{param['name']} = {default_literal(param)};")
    lines += ["  fresh.timeout = timeout;", "  fresh.Context = std::move(Context);",
              "  fresh.HTTPClient = std::move(HTTPClient);", "  *this = std::move(fresh);", "}"]
    return "\n".join(lines)


def params_writer(op, cls):
    lines = [f"core::Status {cls}::WriteToRequest(ClientRequest& req, const Formats& formats) const {{",
             "  if (auto st = req.SetTimeout(timeout); !st) return st;"]
    lines += [write_param(param) for param in op["params"]]
    lines += ["  (void)formats;", "  return {};", "}\n"]
    return "\n".join(lines)


def write_param(param):
    """The statement of WriteToRequest that puts one parameter on the request."""
    field, wire = param["name"], cstr(param["wire"])
    optional = param["cpp"].startswith("std::optional")
    if param["kind"] == "body":
        if optional:
            return f"  if ({field}) {{ if (auto st = req.SetBodyParam(client::BodyText(*{field})); !st) return st; }}"
        if param["type"].kind == "scalar":  # json
            return f"  if (!{field}.is_null()) {{ if (auto st = req.SetBodyParam(client::BodyText({field})); !st) return st; }}"
        return f"  if ({field}) {{ if (auto st = req.SetBodyParam(client::BodyText({field})); !st) return st; }}"
    if param["loc"] == "path":
        return f"  if (auto st = req.SetPathParam({wire}, client::ParamText({field})); !st) return st;"
    if param["loc"] == "header":
        if optional:
            return f"  if ({field}) {{ if (auto st = req.SetHeaderParam({wire}, {{client::ParamText(*{field})}}); !st) return st; }}"
        return f"  if (auto st = req.SetHeaderParam({wire}, {{client::ParamText({field})}}); !st) return st;"
    if param["kind"] == "array":
        join = "QueryArrayMulti" if param["collection"] == "multi" else "QueryArrayCSV"
        return f"  if ({field} && !{field}->empty()) {{ if (auto st = req.SetQueryParam({wire}, client::{join}(*{field})); !st) return st; }}"
    if param["required"]:
        return f"  if (auto t = client::ParamText({field}); !t.empty()) {{ if (auto st = req.SetQueryParam({wire}, {{t}}); !st) return st; }}"
    if param["scalar"] == "string":
        return f"  if ({field} && !{field}->empty()) {{ if (auto st = req.SetQueryParam({wire}, {{*{field}}}); !st) return st; }}"
    return f"  if ({field}) {{ if (auto st = req.SetQueryParam({wire}, {{client::ParamText(*{field})}}); !st) return st; }}"


def gen_responses(model, op, header, source):
    for resp in op["responses"]:
        word = "Ok" if resp["status"] == "OK" else resp["status"]
        prefix = f"[{op['method']} {op['path']}]"
        label = op["stem"] + word
        header.append(response_decl(resp, prefix, label))
        source += response_defs(resp, prefix, label)


def response_decl(resp, prefix, label):
    cls, payload = resp["cls"], resp["payload"]
    lines = [f"class {cls} {{\n public:"]
    if payload:
        lines.append(f"  {payload[1]} Payload{{}};")
        lines.append(f"  const {payload[1]}& GetPayload() const {{ return Payload; }}")
    lines += [f"  static constexpr int kCode = {resp['code']};",
              f"  int Code() const {{ return kCode; }}",
              "  bool IsCode(int code) const { return code == kCode; }",
              "  bool IsSuccess() const { return kCode / 100 == 2; }",
              "  bool IsRedirect() const { return kCode / 100 == 3; }",
              "  bool IsClientError() const { return kCode / 100 == 4; }",
              "  bool IsServerError() const { return kCode / 100 == 5; }",
              f"  // \"{prefix}[%d] {label}{' %s' if payload else ''}\"",
              "  std::string Error() const;",
              "  std::string String() const { return Error(); }"]
    if payload:
        lines.append("  core::Status ReadPayload(const ClientResponse& resp, const Consumer& consumer);")
    if not is_success(resp):
        lines.append("  // The record an operation returned as its error, if err is one of this status.")
        lines.append(f"  static std::optional<{cls}> From(const core::Error& err);")
        lines.append("  core::Error ToError() const;")
    lines.append(f"}};\ninline std::shared_ptr<{cls}> New{cls}() {{ return std::make_shared<{cls}>(); }}\n")
    return "\n".join(lines)


def is_success(resp):
    return 200 <= resp["code"] < 300


def response_defs(resp, prefix, label):
    cls, payload = resp["cls"], resp["payload"]
    defs = []
    message = f"std::string({cstr(prefix)}) + \"[\" + std::to_string(kCode) + \"] \" + {cstr(label)}"
    if payload:
        if resp["text_omits"]:
            # secrets of the payload stay out of its text
            omitted = "{" + ", ".join(cstr(k) for k in resp["text_omits"]) + "}"
            text = f"client::PayloadTextOmitting(Payload, {omitted})"
        else:
            text = "client::PayloadText(Payload)"
        defs.append(f"std::string {cls}::Error() const {{\n"
                    f"  return {message} + \" \" + {text};\n}}")
        init = f"  Payload = std::make_shared<models::{payload[0].name}>();\n" if payload[0].kind == "ref" else ""
        defs.append(f"core::Status {cls}::ReadPayload(const ClientResponse& resp, const Consumer& consumer) {{\n"
                    f"{init}  return client::ReadPayload(resp, consumer, Payload);\n}}")
    else:
        defs.append(f"std::string {cls}::Error() const {{\n  return {message};\n}}")
    if not is_success(resp):
        read = "(void)r;" if not payload else "(void)client::ReadPayloadText(err.payload(), r.Payload);"
        defs.append(f"std::optional<{cls}> {cls}::From(const core::Error& err) {{\n"
                    f"  if (!err.Is(kResponseError) || err.status() != kCode) return std::nullopt;\n"
                    f"  {cls} r;\n  {read}\n  return r;\n}}")
        defs.append(f"core::Error {cls}::ToError() const {{ return client::ResponseError(Error(), kCode, {{}}); }}")
    return defs


def gen_reader(op, header, source):
    cls = op["name"] + "Reader"
    header.append(f"class {cls} : public ResponseReader {{\n public:")
    header.append(f"  explicit {cls}(std::shared_ptr<const Formats> f) : formats(std::move(f)) {{}}")
    header.append("  std::shared_ptr<const Formats> formats;")
    header.append("  core::Result<std::any> ReadResponse(const ClientResponse& resp, const Consumer& consumer) const override;")
    header.append("};\n")
    lines = [f"core::Result<std::any> {cls}::ReadResponse(const ClientResponse& resp, const Consumer& consumer) const {{",
             "  switch (resp.Code()) {"]
    for resp in op["responses"]:
        lines.append(f"    case {resp['code']}: {{")
        lines.append(f"      auto result = New{resp['cls']}();")
        if resp["payload"]:
            lines.append("      if (auto st = result->ReadPayload(resp, consumer); !st) return core::Fail(st.error());")
        if is_success(resp):
            lines.append("      return std::any(result);")
        else:
            lines.append("      return core::Fail(client::ResponseError(result->Error(), resp.Code(), std::string(resp.Body())));")
        lines.append("    }")
    lines.append("    default:")
    lines.append(f"      return core::Fail(APIError{{{cstr('[' + op['method'] + ' ' + op['path'] + '] ' + op['op_id'])}, resp.Code(), std::string(resp.Body())}}.ToError());")
    lines.append("  }\n}\n")
    source.append("\n".join(lines))


def short_method(op):
    """The method taking the short form's parameters as arguments."""
    name = op["name"]
    params_by_name = {p["name"]: p for p in op["params"]}
    args = ", ".join(f"{arg_type(params_by_name[a])} {lower_first(a)}_" for a in op["short"])
    signature = f"{result_type(op)} Client::{name}({args}{', ' if args else ''}const ClientOptions& opts)"
    lines = [f"{signature} {{", f"  auto params = New{name}Params();"]
    for arg in op["short"]:
        lines.append(f"  params.{arg} = std::move({lower_first(arg)}_);")
    lines.append(f"  return {name}WithParams(params, opts);\n}}")
    return "\n".join(lines)


def success_returns(op, ns):
    """The end of a method: the success record(s) the reader gave, or a failure."""
    unexpected = f"  return core::Fail(UnexpectedSuccess({cstr(op['op_id'] if len(op['success']) <= 1 else ns)}, *result));"
    success = op["success"]
    lines = []
    if len(success) == 1:
        lines.append(f"  if (auto* p = std::any_cast<std::shared_ptr<{success[0]['cls']}>>(&*result)) return *p;")
    elif len(success) > 1:
        slots_type = result_type(op)[len('core::Result<'):-1]
        for i, resp in enumerate(success):
            lines.append(f"  if (auto* p = std::any_cast<std::shared_ptr<{resp['cls']}>>(&*result)) {{")
            lines.append(f"    {slots_type} slots;")
            lines.append(f"    std::get<{i}>(slots) = *p;")
            lines.append("    return slots;\n  }")
    lines.append(unexpected)
    return lines


def gen_methods(op, ns, source):
    name = op["name"]
    params_cls = name + "Params"
    method = name
    if op["short"] is not None:
        source.append(short_method(op))
        method = name + "WithParams"
    texts = lambda xs: "{" + ", ".join(cstr(x) for x in xs) + "}"
    lines = [f"{result_type(op)} Client::{method}(const {params_cls}& params, const ClientOptions& opts) {{",
             "  ClientOperation op;",
             f"  op.ID = {cstr(op['op_id'])};",
             f"  op.Method = {cstr(op['method'])};",
             f"  op.PathPattern = {cstr(op['path'])};",
             f"  op.ProducesMediaTypes = {texts(op['produces'])};",
             f"  op.ConsumesMediaTypes = {texts(op['consumes'])};",
             f"  op.Schemes = {texts(op['schemes'])};",
             f"  op.Params = std::make_shared<{params_cls}>(params);",
             f"  op.Reader = std::make_shared<{name}Reader>(formats_);",
             "  op.Context = params.Context;",
             "  op.Client = params.HTTPClient;",
             "  ApplyOptions(op, opts);",
             "  auto result = transport_->Submit(op);",
             "  if (!result) return core::Fail(result.error());"]
    lines += success_returns(op, ns)
    lines.append("}\n")
    source.append("\n".join(lines))


def gen_areas(model):
    header = ["// Generated. Do not edit.", "#pragma once", "", "#include <memory>", "", "namespace client {", "",
         "class Runtime;", "class Formats;"]
    for a in model.areas:
        header.append(f"namespace {a.area['namespace']} {{ class Client; }}")
    header += ["", "// One service client per API area.", "struct AreaClients {"]
    for a in model.areas:
        header.append(f"  std::shared_ptr<{a.area['namespace']}::Client> {a.area['field']};")
    header += ["", " protected:",
          "  void BuildAreas(const std::shared_ptr<Runtime>& transport, const std::shared_ptr<const Formats>& formats);",
          "  void SetAreaTransports(const std::shared_ptr<Runtime>& transport);",
          "};", "", "}  // namespace client", ""]
    source = ["// Generated. Do not edit.", '#include "client/areas.h"', ""]
    source += [f'#include "client/{a.area["namespace"]}/{a.area["namespace"]}_client.h"' for a in model.areas]
    source += ["", "namespace client {", "",
          "void AreaClients::BuildAreas(const std::shared_ptr<Runtime>& transport, const std::shared_ptr<const Formats>& formats) {"]
    source += [f"  {a.area['field']} = {a.area['namespace']}::New(transport, formats);" for a in model.areas]
    source += ["  (void)transport;", "  (void)formats;", "}", "",
          "void AreaClients::SetAreaTransports(const std::shared_ptr<Runtime>& transport) {"]
    source += [f"  {a.area['field']}->SetTransport(transport);" for a in model.areas]
    source += ["  (void)transport;", "}", "", "}  // namespace client", ""]
    return "\n".join(header), "\n".join(source)


def once(fn):
    """fn's result, computed on first use."""
    memo = []

    def get():
        if not memo:
            memo.append(fn())
        return memo[0]
    return get


def outputs(model, root=True):
    """Path under the output directory -> function giving its text."""
    out = {}
    out["models/fwd.h"] = lambda: gen_fwd(model)
    out["models/models.h"] = lambda: "\n".join(
        ["// Generated. Do not edit.", "#pragma once", ""] +
        [f'#include "models/{f.stem}.h"' for f in model.files] + [""])
    for f in model.files:
        mk = once(lambda f=f: gen_models(model, f))
        out[f"models/{f.stem}.h"] = lambda mk=mk: mk()[0]
        out[f"models/{f.stem}.cpp"] = lambda mk=mk: mk()[1]
        if f.area:
            ns = f.area["namespace"]
            mka = once(lambda f=f: gen_area(model, f))
            out[f"client/{ns}/{ns}_client.h"] = lambda mka=mka: mka()[0]
            out[f"client/{ns}/{ns}_client.cpp"] = lambda mka=mka: mka()[1]
    if root:
        mkr = once(lambda: gen_areas(model))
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
        model = load(args.files)
        out = outputs(model, root=not args.no_root)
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
