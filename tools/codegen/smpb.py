#!/usr/bin/env python3
"""Generates the synthetic-monitoring records (smpb) from checks.proto and records.json.

    protoc --descriptor_set_out=checks.pb -I proto/synthetic_monitoring checks.proto
    python3 tools/codegen/smpb.py --out <dir> --descriptor-set checks.pb \
        proto/synthetic_monitoring/checks.proto api/syntheticmonitoring/records.json

Writes <dir>/smpb/records.h and <dir>/smpb/records.cpp: one struct per message,
one enum per enum, their JSON form, binary form, text form and registration.
"""
import argparse
import gzip
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen import DescriptionError, cstr, upper_first  # noqa: E402

NS = "synthetic_monitoring"
Q = f"::{NS}::"
HEADER = ("// Generated from proto/synthetic_monitoring/checks.proto and api/syntheticmonitoring/records.json\n"
          "// by tools/codegen/smpb.py. Do not edit.")
SCALARS = {"int64": "std::int64_t", "int32": "std::int32_t", "bool": "bool", "float": "float",
           "double": "double", "string": "std::string", "bytes": "std::string"}
WIRE = {"int64": 0, "int32": 0, "bool": 0, "enum": 0, "float": 5, "double": 1, "string": 2, "bytes": 2,
        "message": 2}


def fail(where, msg):
    raise DescriptionError(f"{where}: {msg}")


# ---------------------------------------------------------------- the .proto

TOKEN = re.compile(r'\s*(?:(//[^\n]*)|([A-Za-z_][\w.]*)|(-?\d+)|("(?:[^"\\]|\\.)*")|(\S))')


def tokens(text):
    pos, out = 0, []
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m or m.end() == pos:
            break
        pos = m.end()
        if m.group(1) is not None:
            continue
        tok = m.group(2) or m.group(3) or m.group(4) or m.group(5)
        if tok:
            out.append(tok)
    return out


class Field:
    def __init__(self, name, number, type_, repeated, json_name):
        self.name, self.number, self.type, self.repeated = name, number, type_, repeated
        self.key = json_name or name
        self.member = upper_first(name)
        self.kind = None  # scalar name, "enum" or "message"
        self.ref = None  # the Enum or Message of an enum or message field
        self.omit = False
        self.by_value = False


class Message:
    def __init__(self, name, parent=None):
        self.name = name  # schema name, as decoder errors spell it
        self.full = f"{parent.full}.{name}" if parent else name
        self.cpp = f"{parent.cpp}_{name}" if parent else name
        self.fields, self.nested, self.path = [], [], []
        self.opts = {}


class Enum:
    def __init__(self, name, index):
        self.name, self.index, self.values = name, index, []
        self.by_name = None  # {"value": text, "string": text} for enums that travel by name
        self.name_ops = False


def parse_proto(text):
    toks, i = tokens(text), 0
    messages, enums = [], []

    def expect(t):
        nonlocal i
        if toks[i] != t:
            fail("checks.proto", f"expected {t!r}, got {toks[i]!r}")
        i += 1

    def message(parent):
        nonlocal i
        m = Message(toks[i], parent)
        i += 1
        expect("{")
        while toks[i] != "}":
            if toks[i] == "message":
                i += 1
                m.nested.append(message(m))
                continue
            repeated = toks[i] == "repeated"
            if repeated:
                i += 1
            type_, name = toks[i], toks[i + 1]
            i += 2
            expect("=")
            number = int(toks[i])
            i += 1
            json_name = None
            if toks[i] == "[":
                i += 1
                expect("json_name")
                expect("=")
                json_name = json.loads(toks[i])
                i += 1
                expect("]")
            expect(";")
            m.fields.append(Field(name, number, type_, repeated, json_name))
        expect("}")
        return m

    while i < len(toks):
        t = toks[i]
        i += 1
        if t in ("syntax", "package"):
            while toks[i] != ";":
                i += 1
            i += 1
        elif t == "message":
            messages.append(message(None))
        elif t == "enum":
            e = Enum(toks[i], len(enums))
            i += 1
            expect("{")
            while toks[i] != "}":
                e.values.append((toks[i], int(toks[i + 2])))
                i += 4
            expect("}")
            enums.append(e)
        elif t == "service":
            depth = 0
            while True:
                if toks[i] == "{":
                    depth += 1
                elif toks[i] == "}":
                    depth -= 1
                    if depth == 0:
                        i += 1
                        break
                i += 1
        else:
            fail("checks.proto", f"unexpected {t!r}")
    return messages, enums


def load(proto_path, desc_path):
    with open(proto_path) as f:
        top, enums = parse_proto(f.read())
    with open(desc_path) as f:
        desc = json.load(f)
    records = []  # every message, in registration order (nested after their parent)
    for n, m in enumerate(top):
        m.path = [n]
        records.append(m)
        for k, c in enumerate(m.nested):
            c.path = [n, k]
            records.append(c)
    by_name = {m.full: m for m in records}
    enum_by_name = {e.name: e for e in enums}
    for name, texts in desc.get("byNameEnums", {}).items():
        if name not in enum_by_name:
            fail("records.json", f"unknown enum {name}")
        enum_by_name[name].by_name = texts
    for name in desc.get("nameOperationEnums", []):
        enum_by_name[name].name_ops = True
    for name, opts in desc.get("records", {}).items():
        if name not in by_name:
            fail("records.json", f"unknown record {name}")
        m = by_name[name]
        m.opts = opts
        names = {f.name for f in m.fields}
        for key in ("omitEmpty", "byValue"):
            for fn in opts.get(key, []):
                if fn not in names:
                    fail(f"records.json {name}", f"unknown field {fn}")
    for m in records:
        scope = m.full.rsplit(".", 1)[0] if "." in m.full else None
        for f in m.fields:
            f.omit = f.name in m.opts.get("omitEmpty", [])
            f.by_value = f.name in m.opts.get("byValue", [])
            if f.type in SCALARS:
                f.kind = f.type
            elif f.type in enum_by_name:
                f.kind, f.ref = "enum", enum_by_name[f.type]
            else:
                target = by_name.get(f"{m.full}.{f.type}") or by_name.get(f.type)
                if scope and not target:
                    target = by_name.get(f"{scope}.{f.type}")
                if not target:
                    fail(f"{m.full}.{f.name}", f"unknown type {f.type}")
                f.kind, f.ref = "message", target
            if f.by_value and (f.kind != "message" or f.repeated):
                fail(f"{m.full}.{f.name}", "only single records are held by value")
    return records, enums, desc


def order(records):
    """Records ordered so that each comes after the records it holds."""
    done, out = set(), []

    def visit(m, stack=()):
        if m.full in done:
            return
        if m.full in stack:
            fail(m.full, "records hold each other")
        for f in m.fields:
            if f.kind == "message":
                visit(f.ref, stack + (m.full,))
        done.add(m.full)
        out.append(m)
    for m in records:
        visit(m)
    return out


# ---------------------------------------------------------------- C++ types

def elem_type(f):
    if f.kind == "enum":
        return Q + f.ref.name
    if f.kind == "message":
        return Q + f.ref.cpp
    return SCALARS[f.kind]


def member_type(f):
    t = elem_type(f)
    if f.repeated:
        return f"std::vector<{t}>" if f.omit else f"std::optional<std::vector<{t}>>"
    if f.kind == "bytes" or (f.kind == "message" and not f.by_value):
        return f"std::optional<{t}>"
    return t


def enum_const(e, value_name):
    return f"{e.name}_{value_name}"


# ---------------------------------------------------------------- JSON

def json_write_value(f, expr, out):
    """Statements that append the JSON of one value (a list element or a single field)."""
    k = f.kind
    if k in ("int64", "int32"):
        return [f"detail::WriteInt({out}, {expr});"]
    if k == "bool":
        return [f'{out} += {expr} ? "true" : "false";']
    if k == "double":
        return [f"if (auto st = detail::WriteDouble({out}, {expr}); !st) return st;"]
    if k == "float":
        return [f"if (auto st = detail::WriteFloat({out}, {expr}); !st) return st;"]
    if k == "string":
        return [f"core::AppendJSONString({out}, {expr});"]
    if k == "bytes":
        return [f"detail::WriteBytes({out}, {expr});"]
    if k == "enum":
        if f.ref.by_name:
            return [f"if (auto st = detail::WriteEnumName({out}, {expr}); !st) return st;"]
        return [f"detail::WriteInt({out}, static_cast<std::int32_t>({expr}));"]
    return [f"if (auto st = {expr}.WriteJSON({out}); !st) return st;"]


def empty_test(f, v):
    """C++ condition true when the field is empty (for omitted keys)."""
    if f.repeated:
        return f"{v}.empty()"
    k = f.kind
    if k in ("int64", "int32", "double", "float"):
        return f"{v} == 0"
    if k == "enum":
        return f"static_cast<std::int32_t>({v}) == 0"
    if k == "bool":
        return f"!{v}"
    if k == "string":
        return f"{v}.empty()"
    if k == "bytes":
        return f"(!{v} || {v}->empty())"
    return f"!{v}"


def gen_json_write(m, s):
    s.append(f"core::Status {m.cpp}::WriteJSON(std::string& out) const {{")
    if not m.fields:
        s += ['  out += "{}";', "  return core::Ok();", "}", ""]
        return
    s.append("  char sep = '{';")
    for f in m.fields:
        v = f.member
        key = cstr(f'"{f.key}":')
        body = []
        if f.repeated:
            elem = ["  out += sep2;", "  sep2 = ',';"] + ["  " + x for x in json_write_value(f, "e", "out")]
            arr = ["char sep2 = '[';", f"for (const auto& e : {'*' if not f.omit else ''}{v}) {{"] + \
                  elem + ["}", 'out += sep2 == \'[\' ? "[]" : "]";']
            if f.omit:
                s.append(f"  if (!({empty_test(f, v)})) {{")
                s += [f"    out += sep;", "    sep = ',';", f"    out += {key};"] + ["    " + x for x in arr]
                s.append("  }")
            else:
                s += ["  out += sep;", "  sep = ',';", f"  out += {key};", f"  if (!{v}) {{", '    out += "null";',
                      "  } else {"] + ["    " + x for x in arr] + ["  }"]
            continue
        if f.kind == "message" and not f.by_value:
            body = json_write_value(f, f"(*{v})", "out")
            if not f.omit:
                body = [f"if (!{v}) out += \"null\";", "else {"] + ["  " + x for x in body] + ["}"]
        elif f.kind == "bytes" and not f.omit:
            body = [f"if (!{v}) out += \"null\";", f"else detail::WriteBytes(out, *{v});"]
        elif f.kind == "bytes":
            body = [f"detail::WriteBytes(out, *{v});"]
        else:
            body = json_write_value(f, v, "out")
        lines = ["out += sep;", "sep = ',';", f"out += {key};"] + body
        if f.omit:
            s.append(f"  if (!({empty_test(f, v)})) {{")
            s += ["    " + x for x in lines]
            s.append("  }")
        else:
            s.append("  {")
            s += ["    " + x for x in lines]
            s.append("  }")
    s += ["  out += sep == '{' ? \"{}\" : \"}\";", "  return core::Ok();", "}", ""]


def json_read_value(m, f, src, dst):
    """Statements that read one non-null JSON value into dst."""
    where = cstr(f"{m.name}.{f.key}")
    k = f.kind
    if k == "message":
        return [f"if (auto st = {dst}.ReadJSON({src}); !st) return st;"]
    if k == "enum" and f.ref.by_name:
        return [f"if (auto st = detail::ReadEnumName({src}, {dst}); !st) return st;"]
    if k == "enum":
        return [f"if (auto st = detail::ReadEnum({src}, {dst}, {where}); !st) return st;"]
    if k == "bytes":
        return [f"if (auto st = detail::ReadBytes({src}, {dst}, {where}); !st) return st;"]
    return [f"if (auto st = detail::Read({src}, {dst}, {where}); !st) return st;"]


def gen_json_read(m, s):
    s.append(f"core::Status {m.cpp}::ReadJSON(const detail::JSON& j) {{")
    s.append("  if (j.is_null()) return core::Ok();")
    s.append(f"  if (!j.is_object()) return detail::TypeError(j, {cstr(m.name)});")
    if not m.fields:
        s += ["  return core::Ok();", "}", ""]
        return
    keys = ", ".join(cstr(f.key) for f in m.fields)
    s.append(f"  static constexpr std::string_view kKeys[] = {{{keys}}};")
    s.append("  for (auto it = j.begin(); it != j.end(); ++it) {")
    s.append("    const detail::JSON& v = it.value();")
    s.append("    switch (detail::MatchKey(it.key(), kKeys)) {")
    for n, f in enumerate(m.fields):
        s.append(f"      case {n}: {{")
        v = f.member
        body = []
        if f.repeated:
            body.append("if (v.is_null()) {")
            body.append(f"  {v} = {{}};")
            body.append("  break;")
            body.append("}")
            body.append(f"if (!v.is_array()) return detail::TypeError(v, {cstr(m.name + '.' + f.key)});")
            body.append(f"std::vector<{elem_type(f)}> list;")
            body.append("list.reserve(v.size());")
            body.append("for (const detail::JSON& e : v) {")
            if f.kind == "message":
                body.append("  if (e.is_null()) continue;")
                body.append("  auto& x = list.emplace_back();")
                body += ["  " + x for x in json_read_value(m, f, "e", "x")]
            else:
                body.append(f"  auto& x = list.emplace_back();")
                if f.kind == "enum" and f.ref.by_name:
                    body += ["  " + x for x in json_read_value(m, f, "e", "x")]
                else:
                    body.append("  if (e.is_null()) continue;")
                    body += ["  " + x for x in json_read_value(m, f, "e", "x")]
            body.append("}")
            body.append(f"{v} = std::move(list);")
        elif f.kind == "enum" and f.ref.by_name:
            body += json_read_value(m, f, "v", v)
        elif f.kind == "bytes":
            body.append(f"if (v.is_null()) {v}.reset();")
            body.append("else {")
            body += ["  " + x for x in json_read_value(m, f, "v", v)]
            body.append("}")
        elif f.kind == "message" and not f.by_value:
            body.append(f"if (v.is_null()) {v}.reset();")
            body.append("else {")
            body.append(f"  if (!{v}) {v}.emplace();")
            body += ["  " + x for x in json_read_value(m, f, "v", f"(*{v})")]
            body.append("}")
        else:
            body.append("if (v.is_null()) break;")
            body += json_read_value(m, f, "v", v)
        s += ["        " + x for x in body]
        s.append("        break;")
        s.append("      }")
    s += ["      default:", "        break;", "    }", "  }", "  return core::Ok();", "}", ""]


def gen_json_entry(m, s):
    s += [f"core::Result<std::string> {m.cpp}::MarshalJSON() const {{",
          "  std::string out;",
          "  if (auto st = WriteJSON(out); !st) return core::Fail(st.error());",
          "  return out;",
          "}", "",
          f"core::Status {m.cpp}::UnmarshalJSON(std::string_view text) {{",
          f"  auto j = detail::ParseJSON(text, {cstr(m.name)});",
          "  if (!j) return core::Fail(j.error());",
          f"  {m.cpp} fresh;",
          "  if (auto st = fresh.ReadJSON(*j); !st) return st;",
          "  *this = std::move(fresh);",
          "  return core::Ok();",
          "}", "",
          f"core::Result<std::vector<{m.cpp}>> {m.cpp}::UnmarshalJSONList(std::string_view text) {{",
          f"  auto j = detail::ParseJSON(text, {cstr(m.name)});",
          "  if (!j) return core::Fail(j.error());",
          f"  std::vector<{m.cpp}> out;",
          "  if (j->is_null()) return out;",
          f"  if (!j->is_array()) return core::Fail(detail::TypeError(*j, {cstr('[]' + m.name)}).error());",
          "  out.reserve(j->size());",
          "  for (const detail::JSON& e : *j) {",
          "    if (e.is_null()) continue;",
          "    if (auto st = out.emplace_back().ReadJSON(e); !st) return core::Fail(st.error());",
          "  }",
          "  return out;",
          "}", ""]



# ---------------------------------------------------------------- binary form

def wire_type(f):
    if f.repeated and f.kind in ("int64", "int32"):
        return 2
    return WIRE[f.kind]


def key_bytes(f):
    v = (f.number << 3) | wire_type(f)
    out = []
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return out


def put_key(f, ind):
    return [f"{ind}buf[--i] = '\\x{b:02x}';" for b in reversed(key_bytes(f))]


def varint_of(f, e):
    if f.kind == "int64":
        return f"static_cast<std::uint64_t>({e})"
    return f"static_cast<std::uint64_t>(static_cast<std::int64_t>({e}))"


def gen_size(m, s):
    s.append(f"std::size_t {m.cpp}::Size() const {{")
    s.append("  std::size_t n = 0;")
    for f in m.fields:
        v, kl = f.member, len(key_bytes(f))
        if f.repeated:
            if f.kind in ("int64", "int32"):
                s += [f"  if (const auto& l = detail::ListOf({v}); !l.empty()) {{",
                      "    std::size_t t = 0;",
                      f"    for (auto e : l) t += detail::SizeVarint({varint_of(f, 'e')});",
                      f"    n += {kl} + detail::SizeLength(t);",
                      "  }"]
            elif f.kind == "message":
                s.append(f"  for (const auto& e : detail::ListOf({v})) n += {kl} + detail::SizeLength(e.Size());")
            else:
                s.append(f"  for (const auto& e : detail::ListOf({v})) n += {kl} + detail::SizeLength(e.size());")
            continue
        k = f.kind
        if k in ("int64", "int32", "enum"):
            s.append(f"  if ({v} != 0) n += {kl} + detail::SizeVarint({varint_of(f, v)});")
        elif k == "bool":
            s.append(f"  if ({v}) n += {kl} + 1;")
        elif k in ("double", "float"):
            s.append(f"  if ({v} != 0) n += {kl} + {8 if k == 'double' else 4};")
        elif k == "string":
            s.append(f"  if (!{v}.empty()) n += {kl} + detail::SizeLength({v}.size());")
        elif k == "bytes":
            s.append(f"  if ({v} && !{v}->empty()) n += {kl} + detail::SizeLength({v}->size());")
        elif f.by_value:
            s.append(f"  n += {kl} + detail::SizeLength({v}.Size());")
        else:
            s.append(f"  if ({v}) n += {kl} + detail::SizeLength({v}->Size());")
    s += ["  return n;", "}", ""]


def gen_marshal(m, s):
    s.append(f"core::Result<std::size_t> {m.cpp}::MarshalToSizedBuffer(std::span<char> buf) const {{")
    s.append("  std::size_t i = buf.size();")
    nested = ["    auto n = {e}.MarshalToSizedBuffer(buf.first(i));",
              "    if (!n) return n;",
              "    i = detail::PutVarintBefore(buf, i - *n, *n);"]
    for f in sorted(m.fields, key=lambda f: -f.number):
        v = f.member
        if f.repeated:
            if f.kind in ("int64", "int32"):
                s.append(f"  if (const auto& l = detail::ListOf({v}); !l.empty()) {{")
                s.append("    i = detail::PutPackedBefore(buf, i, l);")
                s += put_key(f, "    ")
                s.append("  }")
            else:
                s.append(f"  for (const auto& l = detail::ListOf({v}); const auto& e : l | std::views::reverse) {{")
                if f.kind == "message":
                    s += [x.format(e="e") for x in nested]
                else:
                    s.append("    i = detail::PutBytesBefore(buf, i, e);")
                s += put_key(f, "    ")
                s.append("  }")
            continue
        k = f.kind
        if k in ("int64", "int32", "enum"):
            cond, body = f"{v} != 0", [f"    i = detail::PutVarintBefore(buf, i, {varint_of(f, v)});"]
        elif k == "bool":
            cond, body = v, ["    buf[--i] = '\\x01';"]
        elif k == "double":
            cond, body = f"{v} != 0", [f"    i = detail::PutFixed64Before(buf, i, {v});"]
        elif k == "float":
            cond, body = f"{v} != 0", [f"    i = detail::PutFixed32Before(buf, i, {v});"]
        elif k == "string":
            cond, body = f"!{v}.empty()", [f"    i = detail::PutBytesBefore(buf, i, {v});"]
        elif k == "bytes":
            cond, body = f"{v} && !{v}->empty()", [f"    i = detail::PutBytesBefore(buf, i, *{v});"]
        elif f.by_value:
            cond, body = None, [x.format(e=v) for x in nested]
        else:
            cond, body = v, [x.replace("{e}.", f"{v}->") for x in nested]
        s.append(f"  if ({cond}) {{" if cond else "  {")
        s += body
        s += put_key(f, "    ")
        s.append("  }")
    s += ["  return buf.size() - i;", "}", "",
          f"core::Result<std::string> {m.cpp}::Marshal() const {{",
          "  std::string out(Size(), '\\0');",
          "  auto n = MarshalToSizedBuffer(out);",
          "  if (!n) return core::Fail(n.error());",
          "  return out;",
          "}", "",
          f"core::Result<std::size_t> {m.cpp}::MarshalTo(std::span<char> buf) const {{",
          "  const std::size_t n = Size();",
          '  if (buf.size() < n) return core::Failf("proto: buffer of {} bytes for {} bytes", buf.size(), n);',
          "  return MarshalToSizedBuffer(buf.first(n));",
          "}", "",
          f"core::Result<std::string> {m.cpp}::XXX_Marshal(std::string b, bool deterministic) const {{",
          "  if (deterministic) {",
          "    auto m = Marshal();",
          "    if (!m) return m;",
          "    return b + *m;",
          "  }",
          "  std::size_t start = b.size();",
          "  b.resize(start + Size());",
          "  auto n = MarshalToSizedBuffer(std::span<char>(b).subspan(start));",
          "  if (!n) return core::Fail(n.error());",
          "  return b;",
          "}", "",
          f"void {m.cpp}::XXX_Merge(const {m.cpp}& src) {{",
          "  if (auto b = src.Marshal()) (void)Unmarshal(*b);",
          "}", ""]


def gen_unmarshal(m, s):
    s.append(f"core::Status {m.cpp}::Unmarshal(std::string_view data) {{")
    s.append("  std::size_t i = 0;")
    s.append("  while (i < data.size()) {")
    s.append("    const std::size_t start = i;")
    s.append("    std::uint64_t wire = 0;")
    s.append("    if (auto st = detail::ReadVarint(data, i, wire); !st) return st;")
    s.append("    const auto fieldNum = static_cast<std::int32_t>(wire >> 3);")
    s.append("    const int wireType = static_cast<int>(wire & 7);")
    s.append(f'    if (wireType == 4) return core::Failf("proto: {m.name}: wiretype end group for non-group");')
    s.append(f'    if (fieldNum <= 0) return core::Failf("proto: {m.name}: illegal tag {{}} (wire type {{}})", fieldNum, wireType);')
    s.append("    switch (fieldNum) {")
    for f in m.fields:
        v, wt, mem = f.member, wire_type(f), cstr(f.member)
        s.append(f"      case {f.number}: {{")
        body = []
        if f.repeated and f.kind in ("int64", "int32"):
            t = SCALARS[f.kind]
            body += ["if (wireType == 0) {",
                     "  std::uint64_t v = 0;",
                     "  if (auto st = detail::ReadVarint(data, i, v); !st) return st;",
                     f"  detail::Grow({v}).push_back(static_cast<{t}>(v));",
                     "} else if (wireType == 2) {",
                     "  std::string_view run;",
                     "  if (auto st = detail::ReadLength(data, i, run); !st) return st;",
                     f"  if (!run.empty())",
                     f"    if (auto st = detail::ReadPacked(run, detail::Grow({v})); !st) return st;",
                     "} else {",
                     f"  return detail::WrongWireType(wireType, {mem});",
                     "}"]
        else:
            body.append(f"if (wireType != {wt}) return detail::WrongWireType(wireType, {mem});")
            k = f.kind
            if wt == 0:
                body += ["std::uint64_t v = 0;", "if (auto st = detail::ReadVarint(data, i, v); !st) return st;"]
                if k == "int64":
                    body.append(f"{v} = static_cast<std::int64_t>(v);")
                elif k == "int32":
                    body.append(f"{v} = static_cast<std::int32_t>(v);")
                elif k == "enum":
                    body.append(f"{v} = static_cast<{Q}{f.ref.name}>(static_cast<std::int32_t>(v));")
                else:
                    body.append(f"{v} = v != 0;")
            elif k == "double":
                body.append(f"if (auto st = detail::ReadFixed64(data, i, {v}); !st) return st;")
            elif k == "float":
                body.append(f"if (auto st = detail::ReadFixed32(data, i, {v}); !st) return st;")
            else:
                body += ["std::string_view b;", "if (auto st = detail::ReadLength(data, i, b); !st) return st;"]
                if f.repeated and k == "message":
                    body.append(f"if (auto st = detail::Grow({v}).emplace_back().Unmarshal(b); !st) return st;")
                elif f.repeated:
                    body.append(f"detail::Grow({v}).emplace_back(b);")
                elif k == "string":
                    body.append(f"{v}.assign(b);")
                elif k == "bytes":
                    body += [f"if (!{v}) {v}.emplace();", f"{v}->assign(b);"]
                elif f.by_value:
                    body.append(f"if (auto st = {v}.Unmarshal(b); !st) return st;")
                else:
                    body += [f"if (!{v}) {v}.emplace();", f"if (auto st = {v}->Unmarshal(b); !st) return st;"]
        s += ["        " + x for x in body]
        s += ["        break;", "      }"]
    s += ["      default:",
          "        i = start;",
          "        if (auto st = detail::Skip(data, i); !st) return st;",
          "        break;",
          "    }",
          "  }",
          "  return core::Ok();",
          "}", ""]


def text_value(f, e):
    k = f.kind
    if k in ("int64", "int32"):
        return [f"detail::TextInt(out, {e});"]
    if k == "enum":
        n = f.ref.name
        return [f"if (auto u = static_cast<std::uint32_t>({e}); u < std::size(k{n}Names)) out += k{n}Names[u];",
                f"else detail::TextInt(out, static_cast<std::int32_t>({e}));"]
    if k == "bool":
        return ['out += "true";']
    if k == "double":
        return [f"detail::TextDouble(out, {e});"]
    if k == "float":
        return [f"detail::TextFloat(out, {e});"]
    if k in ("string", "bytes"):
        return [f"detail::TextString(out, {e});"]
    return ["out += '{';", f"{e}.WriteText(out);", "out += '}';"]


def gen_text(m, s):
    s.append(f"void {m.cpp}::WriteText(std::string& out) const {{")
    for f in m.fields:
        v, name = f.member, cstr(f.name)
        if f.repeated:
            s.append(f"  for (const auto& e : detail::ListOf({v})) {{")
            s.append(f"    detail::TextKey(out, {name});")
            s += ["    " + x for x in text_value(f, "e")]
            s.append("  }")
            continue
        k = f.kind
        if k in ("int64", "int32", "enum", "double", "float"):
            cond, e = f"{v} != 0", v
        elif k == "bool":
            cond, e = v, v
        elif k == "string":
            cond, e = f"!{v}.empty()", v
        elif k == "bytes":
            cond, e = f"{v} && !{v}->empty()", f"*{v}"
        elif f.by_value:
            cond, e = None, v
        else:
            cond, e = v, f"(*{v})"
        s.append(f"  if ({cond}) {{" if cond else "  {")
        s.append(f"    detail::TextKey(out, {name});")
        s += ["    " + x for x in text_value(f, e)]
        s.append("  }")
    s += ["}", "",
          f"std::string {m.cpp}::String() const {{",
          "  std::string out;",
          "  WriteText(out);",
          "  return out;",
          "}", "",
          f"std::pair<std::string_view, std::vector<int>> {m.cpp}::Descriptor() {{",
          f"  return {{detail::CompressedDescriptor(), {{{', '.join(str(p) for p in m.path)}}}}};",
          "}", ""]


def gen_registration(records, enums, s):
    s += ["namespace detail {", "",
          "// Start-up registration: the enums, the record types, then the schema file.",
          "extern const bool kRegistered;",
          "const bool kRegistered = [] {"]
    for e in enums:
        values = ", ".join(f"{{{cstr(n)}, {v}}}" for n, v in e.values)
        names = ", ".join(f"{{{v}, {cstr(n)}}}" for n, v in e.values)
        s.append(f"  registry::RegisterEnum({cstr(NS + '.' + e.name)}, {{{values}}}, {{{names}}});")
    for m in records:
        path = ", ".join(str(p) for p in m.path)
        s.append(f"  registry::RegisterType({{{cstr(NS + '.' + m.full)}, &typeid({m.cpp}), {{{path}}}}});")
    s += ['  registry::RegisterFile("checks.proto", CompressedDescriptor());',
          "  return true;",
          "}();", "",
          "}  // namespace detail", ""]


# ---------------------------------------------------------------- enums

def gen_enum(e, h, s):
    h.append(f"enum {e.name} : std::int32_t {{")
    for name, value in e.values:
        h.append(f"  {enum_const(e, name)} = {value},")
    h.append("};")
    h.append(f"std::string String({e.name} v);")
    h.append(f"std::pair<std::string_view, std::vector<int>> EnumDescriptor({e.name} v);")
    if e.by_name:
        h.append(f"core::Result<std::string> MarshalJSON({e.name} v);")
        h.append(f"core::Status UnmarshalJSON(std::string_view text, {e.name}& v);")
    if e.name_ops:
        h.append(f"// Parses a name in any letter case; {cstr('%s does not belong to ' + e.name + ' values')} otherwise.")
        h.append(f"core::Result<{e.name}> {e.name}String(std::string_view s);")
        h.append(f"bool IsA{e.name}({e.name} v);")
    h.append("")

    names = ", ".join(cstr(n) for n, _ in e.values)
    s.append(f"const std::string_view k{e.name}Names[] = {{{names}}};")
    s.append("")
    s.append(f"std::string String({e.name} v) {{")
    s.append(f"  auto u = static_cast<std::uint32_t>(v);")
    s.append(f"  if (u < std::size(k{e.name}Names)) return std::string(k{e.name}Names[u]);")
    if e.name_ops:
        s.append(f'  return fmt::format("{e.name}({{}})", static_cast<std::int32_t>(v));')
    else:
        s.append("  return std::to_string(static_cast<std::int32_t>(v));")
    s.append("}")
    s.append("")
    s.append(f"std::pair<std::string_view, std::vector<int>> EnumDescriptor({e.name}) {{")
    s.append(f"  return {{detail::CompressedDescriptor(), {{{e.index}}}}};")
    s.append("}")
    s.append("")
    if e.by_name:
        s += [f"namespace detail {{",
              f"core::Status WriteEnumName(std::string& out, {e.name} v) {{",
              f"  auto u = static_cast<std::uint32_t>(v);",
              f"  if (u >= std::size(k{e.name}Names)) return core::Fail(core::Error({cstr(e.by_name['value'])}));",
              f"  core::AppendJSONString(out, k{e.name}Names[u]);",
              "  return core::Ok();",
              "}",
              f"core::Status ReadEnumName(const JSON& j, {e.name}& v) {{",
              f"  auto r = LookupName(j, k{e.name}Names);",
              f"  if (!r) return core::Fail(core::Error({cstr(e.by_name['string'])}));",
              f"  v = static_cast<{e.name}>(*r);",
              "  return core::Ok();",
              "}",
              "}  // namespace detail",
              "",
              f"core::Result<std::string> MarshalJSON({e.name} v) {{",
              "  std::string out;",
              "  if (auto st = detail::WriteEnumName(out, v); !st) return core::Fail(st.error());",
              "  return out;",
              "}",
              "",
              f"core::Status UnmarshalJSON(std::string_view text, {e.name}& v) {{",
              f"  auto j = detail::ParseJSON(text, {cstr(e.name)});",
              "  if (!j) return core::Fail(j.error());",
              "  return detail::ReadEnumName(*j, v);",
              "}",
              ""]
    if e.name_ops:
        s += [f"core::Result<{e.name}> {e.name}String(std::string_view s) {{",
              f"  if (auto v = detail::ParseName(s, k{e.name}Names)) return static_cast<{e.name}>(*v);",
              f'  return core::Failf("{{}} does not belong to {e.name} values", s);',
              "}",
              "",
              f"bool IsA{e.name}({e.name} v) {{",
              f"  return static_cast<std::uint32_t>(v) < std::size(k{e.name}Names);",
              "}",
              ""]


# ---------------------------------------------------------------- records

def gen_struct(m, h):
    h.append(f"struct {m.cpp} {{")
    for f in m.fields:
        h.append(f"  {member_type(f)} {f.member}{{}};")
    if m.fields:
        h.append("")
    for line in m.opts.get("members", []):
        h.append(f"  {line}")
    if m.opts.get("validate"):
        h.append("  core::Status Validate() const;")
    h += ["  // JSON form; reading replaces the record only on success.",
          "  core::Result<std::string> MarshalJSON() const;",
          "  core::Status UnmarshalJSON(std::string_view text);",
          "  // A JSON array of records; null elements are dropped, null is the empty list.",
          f"  static core::Result<std::vector<{Q}{m.cpp}>> UnmarshalJSONList(std::string_view text);",
          "  core::Status WriteJSON(std::string& out) const;",
          "  core::Status ReadJSON(const nlohmann::json& j);",
          "",
          "  // Binary form: Marshal writes exactly Size bytes; Unmarshal merges into the record.",
          "  std::size_t Size() const;",
          "  core::Result<std::string> Marshal() const;",
          "  core::Result<std::size_t> MarshalTo(std::span<char> buf) const;",
          "  // Writes so that the form ends at the end of buf; answers its length.",
          "  core::Result<std::size_t> MarshalToSizedBuffer(std::span<char> buf) const;",
          "  core::Status Unmarshal(std::string_view data);",
          "  // The compact text form, which protobuf text parsers read back.",
          "  std::string String() const;",
          "  void WriteText(std::string& out) const;",
          "  // The gzipped schema and the record's position in it.",
          "  static std::pair<std::string_view, std::vector<int>> Descriptor();",
          "",
          f"  void Reset() {{ *this = {Q}{m.cpp}{{}}; }}",
          "  void ProtoMessage() const {}",
          "  core::Status XXX_Unmarshal(std::string_view b) { return Unmarshal(b); }",
          "  core::Result<std::string> XXX_Marshal(std::string b, bool deterministic) const;",
          f"  void XXX_Merge(const {Q}{m.cpp}& src);",
          "  std::size_t XXX_Size() const { return Size(); }",
          "  void XXX_DiscardUnknown() {}",
          f"  bool operator==(const {Q}{m.cpp}&) const = default;",
          "};", ""]


def file_descriptor(set_bytes):
    """The one file of a FileDescriptorSet (field 1), as its own bytes."""
    if not set_bytes or set_bytes[0] != 0x0A:
        fail("descriptor set", "does not start with a file")
    n, shift, i = 0, 0, 1
    while True:
        b = set_bytes[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            break
    if i + n != len(set_bytes):
        fail("descriptor set", "holds more than one file")
    return set_bytes[i:i + n]


def gen_descriptor(set_bytes, s):
    data = gzip.compress(file_descriptor(set_bytes), compresslevel=9, mtime=0)
    rows = []
    for k in range(0, len(data), 24):
        rows.append("    " + ", ".join(f"0x{b:02x}" for b in data[k:k + 24]) + ",")
    s += ["namespace detail {", "", "std::string_view CompressedDescriptor() {",
          "  static const unsigned char kData[] = {"] + rows + [
          "  };", "  return {reinterpret_cast<const char*>(kData), sizeof kData};", "}", "",
          "}  // namespace detail", ""]


def generate(proto_path, desc_path, set_bytes):
    records, enums, desc = load(proto_path, desc_path)
    h = [HEADER, "#pragma once", "",
         "#include <cstdint>", "#include <optional>", "#include <string>", "#include <span>",
         "#include <string_view>", "#include <utility>", "#include <vector>", "",
         "#include <nlohmann/json_fwd.hpp>", "",
         '#include "core/error.h"', '#include "smpb/check_type.h"', "",
         f"namespace {NS} {{", ""]
    s = [HEADER, '#include "smpb/records.h"', "", "#include <iterator>", "#include <ranges>", "#include <typeinfo>", "",
         "#include <fmt/format.h>", "#include <nlohmann/json.hpp>", "",
         '#include "core/json.h"', '#include "smpb/coding.h"', '#include "smpb/registry.h"',
         '#include "smpb/wire.h"', "",
         f"namespace {NS} {{", ""]
    gen_descriptor(set_bytes, s)
    for e in enums:
        gen_enum(e, h, s)
    for m in order(records):
        gen_struct(m, h)
    for m in records:
        gen_json_write(m, s)
        gen_json_read(m, s)
        gen_json_entry(m, s)
        gen_size(m, s)
        gen_marshal(m, s)
        gen_unmarshal(m, s)
        gen_text(m, s)
    gen_registration(records, enums, s)
    h.append(f"}}  // namespace {NS}")
    h.append("")
    h.append("// Every record as X(struct, schema name), in registration order.")
    h.append("#define SYNTHETIC_MONITORING_RECORDS(X) \\")
    h += [f"  X({m.cpp}, {cstr(m.full)}) \\" for m in records]
    h.append("")
    s.append(f"}}  // namespace {NS}")
    return "\n".join(h) + "\n", "\n".join(s) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--descriptor-set", required=True, help="protoc --descriptor_set_out of the .proto")
    ap.add_argument("proto")
    ap.add_argument("description")
    a = ap.parse_args()
    try:
        with open(a.descriptor_set, "rb") as f:
            set_bytes = f.read()
        h, s = generate(a.proto, a.description, set_bytes)
    except (DescriptionError, OSError, ValueError, KeyError, IndexError) as e:
        print(f"smpb.py: {e}", file=sys.stderr)
        return 1
    os.makedirs(os.path.join(a.out, "smpb"), exist_ok=True)
    for name, text in (("records.h", h), ("records.cpp", s)):
        p = os.path.join(a.out, "smpb", name)
        old = open(p).read() if os.path.exists(p) else None
        if old != text:
            with open(p, "w") as f:
                f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
