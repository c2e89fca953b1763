#!/usr/bin/env python3
"""Generates the cloud portal client (orvcom) from api/portal/*.json.

    python3 tools/codegen/portal.py --out <dir> api/portal/*.json
    python3 tools/codegen/portal.py --list --out <dir> api/portal/*.json
"""
import argparse
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen import DescriptionError, cstr, lower_first, upper_first, write_if_changed  # noqa: E402

SCALARS = {"string": "std::string", "bool": "bool", "number": "double", "int32": "std::int32_t",
           "int64": "std::int64_t", "date-time": "::orvcom::DateTime", "json": "::orvcom::JSON"}
PRESENCES = ("required", "optional", "nullable", "optional-nullable")



def marshal_json(name):
    """MarshalJSON of a record or wrapper: its Encode, dumped."""
    return [f"core::Result<std::string> {name}::MarshalJSON() const {{",
            "  auto m = Encode();",
            "  if (!m) return core::Fail(m.error());",
            "  return detail::Dump(*m);",
            "}",
            ""]

def fail(where, msg):
    raise DescriptionError(f"{where}: {msg}")


class Model:
    def __init__(self):
        self.records = {}   # name -> keys
        self.wrappers = {}  # name -> desc
        self.services = []  # (file stem, desc)
        self.constructors = set()  # records with a New<Name> constructor

    def known(self, name):
        return name in self.records or name in self.wrappers


def cpp_type(model, t, where):
    if t in SCALARS:
        return SCALARS[t]
    m = re.fullmatch(r"\[(.+)\]", t)
    if m:
        return f"std::vector<{cpp_type(model, m.group(1), where)}>"
    m = re.fullmatch(r"\{(.+)\}", t)
    if m:
        return f"std::map<std::string, {cpp_type(model, m.group(1), where)}>"
    if not model.known(t):
        fail(where, f"unknown type {t!r}")
    return f"::orvcom::{t}"


XML_KINDS = {"string": "kText", "date-time": "kText", "bool": "kBoolean", "number": "kNumber", "int32": "kInteger",
             "int64": "kInteger", "json": "kAny"}


def xml_kind(model, t):
    """(kind, repeated, shape of a record) of a key's type, for reading it from XML."""
    m = re.fullmatch(r"\[(.+)\]", t)
    if m:
        kind, _, ref = xml_kind(model, m.group(1))
        return kind, True, ref
    if t in XML_KINDS:
        return XML_KINDS[t], False, "nullptr"
    if t in model.records:
        return "kRecord", False, f"&{t}::XMLShape"
    # Maps and wrappers: read as they come.
    return "kAny", False, "nullptr"


def is_collection(t):
    return t.startswith("[") or t.startswith("{")


def load(paths):
    model = Model()
    for path in paths:
        where = os.path.basename(path)
        try:
            with open(path) as f:
                d = json.load(f)
        except (OSError, ValueError) as e:
            fail(where, str(e))
        for r in d.get("records", []):
            if r["name"] in model.records:
                fail(where, f"record {r['name']} declared twice")
            model.records[r["name"]] = r["keys"]
            if r.get("constructor"):
                model.constructors.add(r["name"])
        for w in d.get("wrappers", []):
            model.wrappers[w["name"]] = w
        if "service" in d:
            model.services.append((os.path.splitext(where)[0], d))
    for name, keys in model.records.items():
        seen = set()
        for k in keys:
            w = f"record {name}, key {k.get('key')}"
            if k["presence"] not in PRESENCES:
                fail(w, f"unknown presence {k['presence']!r}")
            if k["key"] in seen:
                fail(w, "key declared twice")
            seen.add(k["key"])
            cpp_type(model, k["type"], w)
    return model


def field_name(key):
    return upper_first(key)


def storage(model, k, where):
    t = cpp_type(model, k["type"], where)
    p = k["presence"]
    if p in ("nullable", "optional-nullable"):
        return f"::orvcom::Nullable<{t}>"
    if p == "optional" or is_collection(k["type"]):
        return f"std::optional<{t}>"
    return t


def gen_records(model):
    h = ["// Generated from api/portal/*.json by tools/codegen/portal.py. Do not edit.", "#pragma once", "",
         "#include <any>", "#include <cstdint>", "#include <map>", "#include <optional>", "#include <string>",
         "#include <string_view>", "#include <variant>", "#include <vector>", "", '#include "orvcom/core.h"', "",
         "namespace orvcom {", ""]
    for name in list(model.records) + list(model.wrappers):
        h.append(f"struct {name};")
    h.append("")
    s = ["// Generated from api/portal/*.json by tools/codegen/portal.py. Do not edit.",
         '#include "orvcom/models.h"', "", '#include "core/decode_error.h"', "", "namespace orvcom {", ""]
    # wrappers first: records hold them by value
    order = order_types(model)
    for name in order:
        if name in model.wrappers:
            gen_wrapper(model, model.wrappers[name], h, s)
        else:
            gen_record(model, name, model.records[name], h, s)
    nullable = sorted({k["type"] for keys in model.records.values() for k in keys
                       if k["presence"] in ("nullable", "optional-nullable") and model.known(k["type"])})
    if nullable:
        h.append("// The nullable wrappers of records and wrappers that keys hold.")
        h += [f"using Nullable{t} = ::orvcom::Nullable<{t}>;" for t in nullable]
        h.append("")
    h += ["// The error model of a listed error status.",
          "core::Result<std::any> decodeErrorModel(int status, std::string_view body, std::string_view contentType);", "",
          "}  // namespace orvcom"]
    s += ["core::Result<std::any> decodeErrorModel(int status, std::string_view body, std::string_view contentType) {",
          "  auto decode = [&]<typename M>(M m) -> core::Result<std::any> {",
          "    auto j = decodeOrdered(body, contentType, xmlShapeOf<M>());",
          "    if (!j) return core::Fail(j.error());",
          "    if (*j)",
          "      if (auto st = m.Decode(**j); !st) return core::Fail(st.error());",
          "    return std::any(std::move(m));",
          "  };",
          "  switch (status) {",
          "    case 401: return decode(PostAllApiKeys401Response{});",
          "    case 403: return decode(PostAllApiKeys403Response{});",
          "    case 404: return decode(GetInstance404Response{});",
          "    case 409: return decode(PostAllApiKeys409Response{});",
          "    case 503: return decode(PostAllApiKeys503Response{});",
          "  }",
          "  return std::any{};",
          "}", "", "}  // namespace orvcom"]
    return "\n".join(h) + "\n", "\n".join(s) + "\n"


def deps(model, name):
    out = []
    types = [k["type"] for k in model.records[name]] if name in model.records else model.wrappers[name]["members"]
    for t in types:
        for m in re.findall(r"[A-Z]\w*", t):
            if model.known(m):
                out.append(m)
    return out


def order_types(model):
    done, order = set(), []

    def visit(n, stack=()):
        if n in done:
            return
        if n in stack:
            fail(n, "records hold each other by value")
        for d in deps(model, n):
            visit(d, stack + (n,))
        done.add(n)
        order.append(n)
    for n in list(model.wrappers) + list(model.records):
        visit(n)
    return order


def accessors(model, k, where):
    """The accessor family of one key, by its presence."""
    F, t, p = field_name(k["key"]), cpp_type(model, k["type"], where), k["presence"]
    ok = f"::orvcom::OkValue<{t}>"
    out = []
    if p == "required" and not is_collection(k["type"]):
        out.append(f"  const {t}& Get{F}() const {{ return {F}; }}")
        if k["type"] == "json":
            out.append(f"  {ok} Get{F}Ok() const {{ return ::orvcom::IsNil({F}) ? {ok}{{}} : {ok}{{&{F}, true}}; }}")
        else:
            out.append(f"  {ok} Get{F}Ok() const {{ return {{&{F}, true}}; }}")
        out.append(f"  void Set{F}({t} v) {{ {F} = std::move(v); }}")
    elif p == "required":
        out.append(f"  {t} Get{F}() const {{ return {F} ? *{F} : {t}{{}}; }}")
        out.append(f"  {ok} Get{F}Ok() const {{ return {{{F} ? &*{F} : nullptr, true}}; }}")
        out.append(f"  void Set{F}({t} v) {{ {F} = std::move(v); }}")
    elif p == "optional":
        out.append(f"  {t} Get{F}() const {{ return {F} ? *{F} : {t}{{}}; }}")
        out.append(f"  {ok} Get{F}Ok() const {{ return {F} ? {ok}{{&*{F}, true}} : {ok}{{}}; }}")
        out.append(f"  bool Has{F}() const {{ return {F}.has_value(); }}")
        out.append(f"  void Set{F}({t} v) {{ {F} = std::move(v); }}")
    else:
        out.append(f"  {t} Get{F}() const {{ return {F}.value ? *{F}.value : {t}{{}}; }}")
        out.append(f"  {ok} Get{F}Ok() const {{ return {{{F}.Get(), {F}.isSet}}; }}")
        out.append(f"  void Set{F}({t} v) {{ {F}.Set(std::move(v)); }}")
        if p == "optional-nullable":
            out.append(f"  bool Has{F}() const {{ return {F}.isSet; }}")
            out.append(f"  void Set{F}Nil() {{ {F}.SetNull(); }}")
            out.append(f"  void Unset{F}() {{ {F}.Unset(); }}")
    return out


def gen_record(model, name, keys, h, s):
    where = f"record {name}"
    h.append(f"struct {name} {{")
    for k in keys:
        h.append(f"  {storage(model, k, where)} {field_name(k['key'])}{{}};")
    h.append("  // Keys of the last decoded input that the record does not know.")
    h.append("  ::orvcom::JSON AdditionalProperties = ::orvcom::JSON::object();")
    h.append("")
    for k in keys:
        h += accessors(model, k, where)
    h += ["",
          "  // The record as a map of its keys, additional properties last. It never",
          "  // fails: a wrapper holding no member is left out.",
          "  core::Result<::orvcom::JSON> ToMap() const { return Encode(detail::Writing::kMap); }",
          "  core::Result<std::string> MarshalJSON() const;",
          "  // Replaces the record; on failure it keeps its content.",
          "  core::Status UnmarshalJSON(std::string_view text);",
          "  core::Status Decode(const ::orvcom::OrderedJSON& j);",
          "  core::Result<::orvcom::JSON> Encode(detail::Writing w = detail::Writing::kJSON) const;",
          f"  static constexpr std::string_view kXMLName = {cstr(name)};",
          "  // The kind of each key, for reading the record from XML.",
          "  static const ::orvcom::XMLShape& XMLShape();",
          "};", ""]
    s.append(f"const XMLShape& {name}::XMLShape() {{")
    s.append("  static const ::orvcom::XMLShape shape{{")
    for k in keys:
        kind, is_list, ref = xml_kind(model, k["type"])
        s.append(f"      {{{cstr(k['key'])}, ::orvcom::XMLShape::Kind::{kind}, {'true' if is_list else 'false'}, {ref}}},")
    s.append("  }};")
    s.append("  return shape;")
    s.append("}")
    s.append("")
    if name in model.constructors:
        req = [k for k in keys if k["presence"] == "required"]
        args = ", ".join(f"{cpp_type(model, k['type'], where)} {lower_first(field_name(k['key']))}" for k in req)
        h.append(f"// A {name} with its required keys set and every other key absent.")
        h.append(f"inline {name} New{name}({args}) {{")
        h.append(f"  {name} r;")
        for k in req:
            h.append(f"  r.{field_name(k['key'])} = std::move({lower_first(field_name(k['key']))});")
        h.append("  return r;")
        h.append("}")
        h.append("")
    # Input keys are taken in document order, so of two spellings of one key the later wins.
    s.append(f"core::Status {name}::Decode(const OrderedJSON& j) {{")
    s.append("  if (j.is_null()) {")
    s.append(f"    *this = {name}{{}};")
    s.append("    return core::Ok();")
    s.append("  }")
    s.append(f'  if (!j.is_object()) return core::Fail(core::DecodeTypeError({cstr(name)}, JSON(j.type()), "an object"));')
    s.append("  static const detail::KeyIndex keys({" + ", ".join(cstr(k["key"]) for k in keys) + "});")
    s.append(f"  {name} fresh;")
    s.append("  for (auto it = j.begin(); it != j.end(); ++it) {")
    s.append("    const auto [at, exact] = keys.Find(it.key());")
    s.append("    core::Status st;")
    s.append("    switch (at) {")
    for i, k in enumerate(keys):
        s.append(f"      case {i}: st = detail::ReadKey(it.value(), fresh.{field_name(k['key'])}); break;")
    s.append("      default: break;")
    s.append("    }")
    s.append(f"    if (!st) return detail::AtKey(std::move(st), {cstr(name)}, keys.Key(at));")
    s.append("    if (!exact) fresh.AdditionalProperties[it.key()] = JSON(it.value());")
    s.append("  }")
    s.append("  *this = std::move(fresh);")
    s.append("  return core::Ok();")
    s.append("}")
    s.append("")
    s.append(f"core::Result<JSON> {name}::Encode(detail::Writing w) const {{")
    s.append("  JSON m = JSON::object();")
    for k in keys:
        put = "PutOptional" if k["presence"] in ("optional", "optional-nullable") else "PutRequired"
        s.append(f"  if (auto st = detail::{put}(m, {cstr(k['key'])}, {field_name(k['key'])}, w); !st) return core::Fail(st.error());")
    s.append("  for (auto it = AdditionalProperties.begin(); it != AdditionalProperties.end(); ++it) m[it.key()] = it.value();")
    s.append("  return m;")
    s.append("}")
    s.append("")
    s += marshal_json(name)
    s += unmarshal_json(name)


def unmarshal_json(name, nullable=False):
    out = [f"core::Status {name}::UnmarshalJSON(std::string_view text) {{"]
    if nullable:
        out.append('  if (text.empty() || text == "{}") return core::Ok();')
    out += [f"  auto j = detail::ParseOrdered(text, {cstr(name)});",
            "  if (!j) return core::Fail(j.error());",
            "  return Decode(*j);",
            "}",
            ""]
    return out


def member_field(t):
    return {"string": "String", "bool": "Bool", "number": "Float64"}.get(t, t)


def try_member(model, m, where, on_match):
    """A wrapper's attempt to read its member m: it counts unless it writes back as {}."""
    return ["  {",
            f"    {cpp_type(model, m, where)} x{{}};",
            "    if (detail::Read(j, x)) {",
            "      auto w = detail::Write(x);",
            "      if (!w || !(w->is_object() && w->empty())) {",
            f"        {member_field(m)} = std::move(x);",
            f"        {on_match}",
            "      }",
            "    }",
            "  }"]


def actual_instance(model, name, members, where, s):
    """GetActualInstance of a oneOf wrapper: its one member's type, or a variant of the members' types."""
    types = [cpp_type(model, m, where) for m in members]
    result = types[0] if len(types) == 1 else f"std::variant<{', '.join(types)}>"
    s.append(f"std::optional<{result}> {name}::GetActualInstance() const {{")
    for i, m in enumerate(members):
        value = f"*{member_field(m)}" if len(types) == 1 else f"{result}(std::in_place_index<{i}>, *{member_field(m)})"
        s.append(f"  if ({member_field(m)}) return {value};")
    s.append("  return std::nullopt;")
    s.append("}")
    s.append("")
    return ["  // The member that is set, as a value of its own type; nothing when none is.",
            f"  std::optional<{result}> GetActualInstance() const;"]


def gen_wrapper(model, w, h, s):
    name, kind, members = w["name"], w["kind"], w["members"]
    where = f"wrapper {name}"
    h.append(f"// {kind} wrapper: one member per alternative, in order.")
    h.append(f"struct {name} {{")
    for m in members:
        h.append(f"  std::optional<{cpp_type(model, m, where)}> {member_field(m)};")
    h += ["",
          "  // The set member's JSON; empty text, and no error, when none is set.",
          "  core::Result<std::string> MarshalJSON() const;",
          "  core::Status UnmarshalJSON(std::string_view text);",
          "  core::Status Decode(const ::orvcom::OrderedJSON& j);",
          "  // The set member; with none, nothing in the map form and a failure in JSON.",
          "  core::Result<::orvcom::JSON> Encode(detail::Writing w = detail::Writing::kJSON) const;"]
    if kind == "oneOf":
        h += actual_instance(model, name, members, where, s)
    h += ["};", ""]
    s.append(f"core::Status {name}::Decode(const OrderedJSON& j) {{")
    s.append(f"  *this = {name}{{}};")
    s.append("  if (j.is_null()) return core::Ok();")
    if w.get("nullable"):
        s.append("  if (j.is_object() && j.empty()) return core::Ok();")
    if kind == "anyOf":
        for m in members:
            s += try_member(model, m, where, "return core::Ok();")
        s.append(f'  return core::Failf("data failed to match schemas in anyOf({name})");')
    else:
        s.append("  int matched = 0;")
        for m in members:
            s += try_member(model, m, where, "++matched;")
        s.append("  if (matched > 1) {")
        s.append(f"    *this = {name}{{}};")
        s.append(f'    return core::Failf("data matches more than one schema in oneOf({name})");')
        s.append("  }")
        s.append(f'  if (matched == 0) return core::Failf("data failed to match schemas in oneOf({name})");')
        s.append("  return core::Ok();")
    s.append("}")
    s.append("")
    s.append(f"core::Result<JSON> {name}::Encode(detail::Writing w) const {{")
    for m in members:
        s.append(f"  if ({member_field(m)}) return detail::Write(*{member_field(m)}, w);")
    s.append("  if (w == detail::Writing::kMap) return detail::Nothing();")
    s.append(f'  return core::Failf("{name} holds no value");')
    s.append("}")
    s.append("")
    s.append(f"core::Result<std::string> {name}::MarshalJSON() const {{")
    s.append("  if (" + " && ".join(f"!{member_field(m)}" for m in members) + ") return std::string();")
    s.append("  auto m = Encode();")
    s.append("  if (!m) return core::Fail(m.error());")
    s.append("  return detail::Dump(*m);")
    s.append("}")
    s.append("")
    s += unmarshal_json(name, w.get("nullable", False))


# ---- operations

PARAM_TYPES = {"string": "std::string", "bool": "bool", "int32": "std::int32_t", "int64": "std::int64_t",
               "date-time": "::orvcom::DateTime", "[string]": "std::vector<std::string>",
               "[int32]": "std::vector<std::int32_t>"}


def op_info(model, svc, op):
    where = f"{svc}.{op['name']}"
    path_names = re.findall(r"\{(\w+)\}", op["path"])
    path_args = op.get("pathArgs", path_names)
    if sorted(path_args) != sorted(set(path_names)):
        fail(where, "pathArgs must name every placeholder")
    params = []
    for p in op["params"]:
        if p["in"] == "body":
            if p["type"] not in model.records:
                fail(where, f"unknown body record {p['type']}")
            t = f"::orvcom::{p['type']}"
        else:
            if p["type"] not in PARAM_TYPES:
                fail(where, f"unknown parameter type {p['type']}")
            t = PARAM_TYPES[p["type"]]
        params.append(dict(p, cpp=t, key=p.get("key", p["field"])))
    # builder fields: required (query, header, body), then the optional ones by name
    req = [p for p in params if p.get("required")]
    order = {"query": 0, "header": 1, "body": 2}
    req.sort(key=lambda p: order[p["in"]])
    opt = sorted([p for p in params if not p.get("required")], key=lambda p: p["field"])
    kind, _, rtype = op["result"].partition(":")
    if kind == "record":
        result = f"std::optional<::orvcom::{rtype}>"
    elif kind == "list":
        result = f"std::vector<::orvcom::{rtype}>"
    elif kind == "map":
        result = "std::optional<std::map<std::string, ::orvcom::JSON>>"
    elif kind == "none":
        result = "::orvcom::NoResult"
    else:
        fail(where, f"unknown result {op['result']!r}")
    if rtype and rtype not in model.records:
        fail(where, f"unknown result record {rtype}")
    for st in op["errors"]:
        if st not in (401, 403, 404, 409, 503):
            fail(where, f"no error model for status {st}")
    return dict(op, svc=svc, path_args=path_args, params=params, fields=req + opt, required=req, kind=kind,
                rtype=rtype, result=result, query=[p for p in params if p["in"] == "query"])


def gen_service(model, stem, d):
    svc = d["service"]
    ops = [op_info(model, svc, op) for op in d["operations"]]
    h = ["// Generated from api/portal/*.json by tools/codegen/portal.py. Do not edit.", "#pragma once", "",
         "#include <map>", "#include <optional>", "#include <string>", "#include <vector>", "",
         '#include "orvcom/models.h"', "", "namespace orvcom {", "", "class APIClient;", f"class {svc};", ""]
    s = ["// Generated from api/portal/*.json by tools/codegen/portal.py. Do not edit.",
         f'#include "orvcom/api_{stem}.h"', "", '#include "orvcom/client.h"', "", "namespace orvcom {", ""]
    for op in ops:
        b = f"Api{op['name']}Request"
        h.append(f"class {b} {{")
        h.append(" public:")
        h.append("  core::Context ctx = core::Context::Background();")
        h.append(f"  const {svc}* ApiService = nullptr;")
        for a in op["path_args"]:
            h.append(f"  std::string {a};")
        for p in op["fields"]:
            h.append(f"  std::optional<{p['cpp']}> {p['field']};")
        h.append("")
        for p in op["fields"]:
            h.append(f"  // A copy with {p['field']} set.")
            h.append(f"  {b} {upper_first(p['field'])}({p['cpp']} v) const {{")
            h.append(f"    {b} c = *this;")
            h.append(f"    c.{p['field']} = std::move(v);")
            h.append("    return c;")
            h.append("  }")
        h.append(f"  Answer<{op['result']}> Execute() const;")
        h.append("};")
        h.append("")
    h.append(f"class {svc} {{")
    h.append(" public:")
    h.append(f"  explicit {svc}(const APIClient* c) : client(c) {{}}")
    for op in ops:
        b = f"Api{op['name']}Request"
        args = "".join(f", std::string {a}" for a in op["path_args"])
        h.append(f"  {b} {op['name']}(const core::Context& ctx{args}) const;")
        h.append(f"  Answer<{op['result']}> {op['name']}Execute(const {b}& r) const;")
    h.append("")
    h.append("  const APIClient* client;")
    h.append("};")
    h += ["", "}  // namespace orvcom"]
    for op in ops:
        b = f"Api{op['name']}Request"
        args = "".join(f", std::string {a}" for a in op["path_args"])
        s.append(f"{b} {svc}::{op['name']}(const core::Context& ctx{args}) const {{")
        s.append(f"  {b} r;")
        s.append("  r.ctx = ctx;")
        s.append("  r.ApiService = this;")
        for a in op["path_args"]:
            s.append(f"  r.{a} = std::move({a});")
        s.append("  return r;")
        s.append("}")
        s.append("")
        s.append(f"Answer<{op['result']}> {b}::Execute() const {{ return ApiService->{op['name']}Execute(*this); }}")
        s.append("")
        s.append(f"Answer<{op['result']}> {svc}::{op['name']}Execute(const {b}& r) const {{")
        body = next((p for p in op["params"] if p["in"] == "body"), None)
        errs = ", ".join(str(e) for e in op["errors"])
        s.append(f"  static const OperationSpec spec{{{cstr(svc + '.' + op['name'])}, {cstr(op['method'])}, "
                 f"{cstr(op['path'])}, {'true' if body else 'false'}, {'false' if op['kind'] == 'none' else 'true'}, "
                 f"{{{errs}}}, &decodeErrorModel}};")
        s.append("  OperationArgs a;")
        s.append("  a.pathValues = {" + ", ".join(f"{{{cstr(a)}, r.{a}}}" for a in op["path_args"]) + "};")
        s.append("  a.required = {" + ", ".join(f"{{{cstr(p['field'])}, r.{p['field']}.has_value()}}" for p in op["required"]) + "};")
        qs = [p for p in op["query"] if p.get("required")] + [p for p in op["query"] if not p.get("required")]
        for p in qs:
            if p["type"].startswith("["):
                s.append(f"  if (r.{p['field']})")
                s.append(f"    for (const auto& e : *r.{p['field']}) parameterAddToHeaderOrQuery(a.query, {cstr(p['key'])}, e, \"multi\");")
            else:
                s.append(f"  if (r.{p['field']}) parameterAddToHeaderOrQuery(a.query, {cstr(p['key'])}, *r.{p['field']});")
        for p in op["params"]:
            if p["in"] == "header":
                s.append(f"  if (r.{p['field']}) parameterAddToHeaderOrQuery(a.headers, {cstr(p['key'])}, *r.{p['field']});")
        if body:
            s.append(f"  if (r.{body['field']}) a.body = r.{body['field']}->MarshalJSON();")
        s.append(f"  Answer<{op['result']}> out;")
        s.append("  SentOperation sent = executeOperation(*client, r.ctx, spec, std::move(a));")
        if op["kind"] != "none":
            s.append("  if (!sent.err && sent.http) {")
            shape = f"xmlShapeOf<::orvcom::{op['rtype']}>()" if op["kind"] == "record" else "nullptr"
            s.append(f"    auto j = decodeOrdered(sent.http->body, sent.http->headers.Get(\"Content-Type\"), {shape});")
            s.append("    if (!j) failDecoding(sent, j.error());")
            s.append("    else if (*j) {")
            if op["kind"] == "record":
                s.append(f"      ::orvcom::{op['rtype']} v;")
                s.append("      if (auto st = v.Decode(**j); !st) failDecoding(sent, st.error());")
                s.append("      else out.Result = std::move(v);")
            else:
                inner = op["result"][len("std::optional<"):-1] if op["kind"] == "map" else op["result"]
                s.append(f"      {inner} v;")
                s.append("      if (!(*j)->is_null()) {")
                s.append("        if (auto st = detail::Read(**j, v); !st) failDecoding(sent, st.error());")
                s.append("        else out.Result = std::move(v);")
                s.append("      }")
            s.append("    }")
            s.append("  }")
        s.append("  out.HTTP = std::move(sent.http);")
        s.append("  out.Err = std::move(sent.err);")
        s.append("  out.Record = std::move(sent.record);")
        s.append("  return out;")
        s.append("}")
        s.append("")
    s.append("}  // namespace orvcom")
    return svc, ops, "\n".join(h) + "\n", "\n".join(s) + "\n"


def gen_client(services):
    h = ["// Generated from api/portal/*.json by tools/codegen/portal.py. Do not edit.", "#pragma once", "",
         "#include <memory>", "", '#include "orvcom/core.h"']
    for stem, _ in services:
        h.append(f'#include "orvcom/api_{stem}.h"')
    h += ["", "namespace orvcom {", "", "// The portal client: the configuration and one value per service.",
          "class APIClient : public APIClientCore {", " public:",
          "  explicit APIClient(std::shared_ptr<Configuration> cfg)", "      : APIClientCore(std::move(cfg))"]
    for _, d in services:
        h.append(f"      , {d['service'][:-len('Service')]}(this)")
    h.append("  {}")
    h.append("  APIClient(const APIClient&) = delete;")
    h.append("  APIClient& operator=(const APIClient&) = delete;")
    h.append("")
    for _, d in services:
        h.append(f"  {d['service']} {d['service'][:-len('Service')]};")
    h += ["};", "", "inline std::shared_ptr<APIClient> NewAPIClient(std::shared_ptr<Configuration> cfg) {",
          "  return std::make_shared<APIClient>(std::move(cfg));", "}", "", "}  // namespace orvcom"]
    return "\n".join(h) + "\n"


def outputs(model):
    files = {}
    files["orvcom/models.h"], files["orvcom/models.cpp"] = gen_records(model)
    for stem, d in sorted(model.services):
        _, _, hh, ss = gen_service(model, stem, d)
        files[f"orvcom/api_{stem}.h"] = hh
        files[f"orvcom/api_{stem}.cpp"] = ss
    files["orvcom/client.h"] = gen_client(sorted(model.services, key=lambda x: x[1]["service"].lower()))
    return files


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--list", action="store_true")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()
    try:
        model = load(args.files)
        files = outputs(model)
    except DescriptionError as e:
        print(e, file=sys.stderr)
        return 1
    for rel, text in files.items():
        path = os.path.join(args.out, rel)
        if args.list:
            print(path)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write_if_changed(path, text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
