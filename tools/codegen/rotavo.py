#!/usr/bin/env python3
"""Generates the rotavo client's records and services (tolvapi) from api/rotavo/*.json.

    python3 tools/codegen/rotavo.py --out <dir> api/rotavo/*.json
    python3 tools/codegen/rotavo.py --list --out <dir> api/rotavo/*.json
"""
import argparse
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen import DescriptionError, cstr, write_if_changed  # noqa: E402

SCALARS = {"string": "std::string", "bool": "bool", "int64": "std::int64_t"}
WRITTEN = {"a": "always", "e": "omitted when empty", "x": "omitted when absent", "n": "null when absent"}
OPERATIONS = ("list", "get", "create", "update", "delete")
FILES = ("tolvapi/records.h", "tolvapi/records.cpp", "tolvapi/services.h", "tolvapi/services.cpp")


def fail(where, msg):
    raise DescriptionError(f"{where}: {msg}")


class Field:
    def __init__(self, spec, where):
        if not isinstance(spec, list) or len(spec) not in (3, 4):
            fail(where, f"a field is [name, key, type] or [name, key, type, written], not {spec!r}")
        self.name, self.key, t = spec[0], spec[1], spec[2]
        self.nullable = t.endswith("?")
        self.type = t[:-1] if self.nullable else t
        self.written = spec[3] if len(spec) == 4 else ("x" if self.nullable else "a")
        if self.written not in WRITTEN:
            fail(where, f"field {self.name}: written is one of {', '.join(WRITTEN)}")
        if self.written == "e" and self.nullable:
            fail(where, f"field {self.name}: a nullable field is written always, when present or as null")
        if self.written in ("x", "n") and not self.nullable:
            fail(where, f"field {self.name}: only a nullable field can be absent")


class Record:
    def __init__(self, name, fields, query=False, base=None, where=""):
        self.name, self.fields, self.query, self.base, self.where = name, fields, query, base, where


def cpp_type(records, t, where):
    if t in SCALARS:
        return SCALARS[t]
    m = re.fullmatch(r"\[(.+)\]", t)
    if m:
        return f"std::vector<{cpp_type(records, m.group(1), where)}>"
    if t not in records:
        fail(where, f"unknown type {t!r}")
    return f"::tolvapi::{t}"


def field_type(records, f, where):
    t = cpp_type(records, f.type, where)
    return f"std::optional<{t}>" if f.nullable else t


def load(paths):
    records, services = {}, []
    for path in paths:
        where = os.path.basename(path)
        try:
            with open(path) as fh:
                d = json.load(fh)
        except (OSError, ValueError) as e:
            fail(where, str(e))
        shapes = d.get("shapes", {})
        for r in d.get("records", []):
            name = r["name"]
            if name in records:
                fail(where, f"record {name} declared twice")
            specs = shapes.get(r["like"]) if "like" in r else r.get("fields", [])
            if specs is None:
                fail(where, f"record {name}: no shape {r['like']!r}")
            fields = [Field(s, f"{where}: {name}") for s in specs]
            query = bool(r.get("query"))
            if query and any(f.nullable or f.type not in SCALARS for f in fields):
                fail(where, f"record {name}: query fields are plain texts, integers or booleans")
            records[name] = Record(name, fields, query, "ListOptions" if query else None, where)
        if "service" in d:
            s = d["service"]
            for key in ("field", "type", "stem", "entity", "operations"):
                if key not in s:
                    fail(where, f"service needs {key!r}")
            for op in s["operations"]:
                if op not in OPERATIONS:
                    fail(where, f"unknown operation {op!r}")
            services.append(s)
    # The paging records and the empty get and delete options.
    records["ListOptions"] = Record("ListOptions", [Field(["Page", "page", "int64"], "ListOptions")], True)
    records["ListOptions"].base = None
    records["PaginatedResponse"] = Record("PaginatedResponse", [
        Field(["Count", "count", "int64"], "PaginatedResponse"),
        Field(["Next", "next", "string?"], "PaginatedResponse"),
        Field(["Previous", "previous", "string?"], "PaginatedResponse")])
    for s in services:
        e, where = s["entity"], s["field"]
        if e not in records:
            fail(where, f"no entity record {e}")
        page = f"Paginated{s['field']}Response"
        records[page] = Record(page, [Field(["Results", "results", f"[{e}?]".replace("?]", "]")], where)],
                               base="PaginatedResponse")
        records[page].nullable_entries = True
        for op in ("get", "delete"):
            if op in s["operations"]:
                n = f"{op.capitalize()}{e}Options"
                records[n] = Record(n, [], True)
        for op in ("list", "create", "update"):
            if op in s["operations"]:
                n = f"List{e}Options" if op == "list" else f"{op.capitalize()}{e}Options"
                if n not in records:
                    fail(where, f"no options record {n}")
                if op == "list" and not records[n].query:
                    fail(where, f"{n} is a query record")
    services.sort(key=lambda s: s.get("index", 0))
    for r in records.values():
        for f in r.fields:
            cpp_type(records, f.type, f"{r.where}: {r.name}")
    return records, services


def order(records):
    """Records in an order where every record follows the records it holds."""
    done, out = set(), []

    def visit(name, stack=()):
        if name in done:
            return
        if name in stack:
            fail(name, "records hold each other")
        r = records[name]
        deps = [r.base] if r.base else []
        for f in r.fields:
            deps += [t for t in re.findall(r"[A-Za-z0-9_]+", f.type) if t in records]
        for d in deps:
            visit(d, stack + (name,))
        done.add(name)
        out.append(r)

    for name in sorted(records):
        visit(name)
    return out


def member_type(records, r, f):
    if getattr(r, "nullable_entries", False):
        return f"std::vector<std::optional<{cpp_type(records, f.type[1:-1], r.name)}>>"
    return field_type(records, f, r.name)


def records_h(records):
    out = ["// Generated by tools/codegen/rotavo.py from api/rotavo/*.json. Do not edit.",
           "#pragma once", "", "#include <cstdint>", "#include <optional>", "#include <string>",
           "#include <utility>", "#include <vector>", "", "#include <nlohmann/json_fwd.hpp>", "",
           '#include "core/error.h"', "", "namespace tolvapi {", "",
           "using QueryValues = std::vector<std::pair<std::string, std::string>>;", ""]
    for r in order(records):
        base = f" : ::tolvapi::{r.base}" if r.base else ""
        out.append(f"struct {r.name}{base} {{")
        for f in r.fields:
            out.append(f"  {member_type(records, r, f)} {f.name}{{}};")
        out.append("")
        out.append("  // Unknown keys are ignored; null leaves a member as it is.")
        out.append("  core::Status Decode(const nlohmann::json& j);")
        out.append("  nlohmann::json Encode() const;")
        if r.query:
            out.append("  // The query parameters, sorted by key, empty values left out.")
            out.append("  QueryValues Query() const;")
        out.append("};")
        out.append("")
    out += ["}  // namespace tolvapi", ""]
    return "\n".join(out)


def records_cpp(records):
    out = ["// Generated by tools/codegen/rotavo.py from api/rotavo/*.json. Do not edit.",
           '#include "tolvapi/records.h"', "", "#include <algorithm>", "", "#include <nlohmann/json.hpp>", "",
           '#include "tolvapi/coding.h"', "", "namespace tolvapi {", ""]
    for r in order(records):
        n = r.name
        out.append(f"core::Status {n}::Decode(const nlohmann::json& j) {{")
        out.append("  if (j.is_null()) return core::Ok();")
        out.append(f"  if (!j.is_object()) return coding::WrongType(j, {cstr(n)}, \"an object\");")
        if r.base:
            out.append(f"  if (auto st = {r.base}::Decode(j); !st) return st;")
        for f in r.fields:
            out.append(f"  if (const nlohmann::json* v = coding::Find(j, {cstr(f.key)}))")
            out.append(f"    if (auto st = coding::Read(*v, {f.name}, {cstr(n + '.' + f.key)}); !st) return st;")
        out.append("  return core::Ok();")
        out.append("}")
        out.append("")
        out.append(f"nlohmann::json {n}::Encode() const {{")
        out.append(f"  nlohmann::json j = {r.base + '::Encode()' if r.base else 'nlohmann::json::object()'};")
        for f in r.fields:
            k, m = cstr(f.key), f.name
            if f.written == "a":
                out.append(f"  j[{k}] = coding::Write({m});")
            elif f.written == "e":
                out.append(f"  if (!coding::Empty({m})) j[{k}] = coding::Write({m});")
            elif f.written == "x":
                out.append(f"  if ({m}) j[{k}] = coding::Write(*{m});")
            else:
                out.append(f"  j[{k}] = {m} ? coding::Write(*{m}) : nlohmann::json(nullptr);")
        out.append("  return j;")
        out.append("}")
        out.append("")
        if r.query:
            out.append(f"QueryValues {n}::Query() const {{")
            out.append(f"  QueryValues q{' = ' + r.base + '::Query()' if r.base else ''};")
            for f in r.fields:
                out.append(f"  if (!coding::Empty({f.name})) q.emplace_back({cstr(f.key)}, coding::QueryText({f.name}));")
            out.append("  std::stable_sort(q.begin(), q.end(), [](const auto& a, const auto& b) { return a.first < b.first; });")
            out.append("  return q;")
            out.append("}")
            out.append("")
    out += ["}  // namespace tolvapi", ""]
    return "\n".join(out)


def ops(s):
    e, plural = s["entity"], s["field"]
    for op in s["operations"]:
        if op == "list":
            yield op, f"List{plural}", f"Paginated{plural}Response", f"List{e}Options"
        else:
            result = "void" if op == "delete" else e
            yield op, f"{op.capitalize()}{e}", result, f"{op.capitalize()}{e}Options"


def signature(cls, op, name, result, options):
    ret = "core::Status" if result == "void" else f"core::Result<{result}>"
    args = ["const core::Context& ctx"]
    if op in ("get", "update", "delete"):
        args.append("std::string_view id")
    dflt = " = {}" if op in ("get", "delete") and cls is None else ""
    args.append(f"const {options}& opt{dflt}")
    owner = f"{cls}::" if cls else ""
    return f"{ret} {owner}{name}({', '.join(args)}) const"


def services_h(services):
    out = ["// Generated by tools/codegen/rotavo.py from api/rotavo/*.json. Do not edit.",
           "#pragma once", "", "#include <string>", "#include <string_view>", "",
           '#include "core/context.h"', '#include "core/error.h"', '#include "tolvapi/records.h"', "",
           "namespace tolvapi {", "", "class Client;", ""]
    for s in services:
        slash = "with" if s.get("listSlash") else "without"
        out.append(f"// {s['field']}: objects under \"{s['stem']}\" (the list {slash} a trailing \"/\").")
        out.append(f"class {s['type']} {{")
        out.append(" public:")
        out.append(f"  {s['type']}(const Client* client, std::string url) : client_(client), url_(std::move(url)) {{}}")
        for op, name, result, options in ops(s):
            out.append(f"  {signature(None, op, name, result, options)};")
        out.append("")
        out.append(" private:")
        out.append("  const Client* client_;")
        out.append("  std::string url_;")
        out.append("};")
        out.append("")
    out.append("// The services of a client, in the client's order.")
    out.append("struct Services {")
    out.append("  explicit Services(const Client* client);")
    for s in services:
        out.append(f"  {s['type']} {s['field']};")
    out.append("};")
    out += ["", "}  // namespace tolvapi", ""]
    return "\n".join(out)


def services_cpp(services):
    out = ["// Generated by tools/codegen/rotavo.py from api/rotavo/*.json. Do not edit.",
           '#include "tolvapi/services.h"', "", '#include "common/helpers.h"', '#include "tolvapi/client.h"', '#include "tolvapi/coding.h"', "",
           "namespace tolvapi {", ""]
    for s in services:
        cls, logs = s["type"], bool(s.get("logCreate"))
        for op, name, result, options in ops(s):
            out.append(f"{signature(cls, op, name, result, options)} {{")
            if op == "list":
                tail = ' + "/"' if s.get("listSlash") else ""
                out.append(f"  const std::string path = url_{tail};")
            elif op == "create":
                out.append('  const std::string path = url_ + "/";')
            else:
                out.append("  auto segment = PathSegment(id);")
                out.append("  if (!segment) return core::Fail(segment.error());")
                out.append('  const std::string path = url_ + "/" + *segment + "/";')
            method = {"list": "GET", "get": "GET", "create": "POST", "update": "PUT", "delete": "DELETE"}[op]
            payload = "Payload{opt.Query(), {}}" if op in ("list", "get", "delete") else "Payload{{}, coding::Dump(opt.Encode())}"
            out.append(f"  auto req = client_->NewRequest({cstr(method)}, path, {payload});")
            out.append("  if (!req) return core::Fail(req.error());")
            if result == "void":
                out.append("  return client_->Do(ctx, *req, nullptr);")
            else:
                out.append(f"  {result} out;")
                out.append("  auto st = client_->Do(ctx, *req, [&](std::string_view body) { return coding::DecodeBody(body, out); });")
                out.append("  if (!st) return core::Fail(st.error());")
                if op == "create" and logs:
                    out.append('  common::LogLine("[DEBUG] request success");')
                out.append("  return out;")
            out.append("}")
            out.append("")
    out.append("Services::Services(const Client* client)")
    inits = [f"{s['field']}(client, {cstr(s['stem'])})" for s in services]
    out.append("    : " + ",\n      ".join(inits) + " {}")
    out += ["", "}  // namespace tolvapi", ""]
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--list", action="store_true")
    ap.add_argument("files", nargs="+")
    a = ap.parse_args()
    try:
        records, services = load(a.files)
    except DescriptionError as e:
        print(f"rotavo.py: {e}", file=sys.stderr)
        return 1
    if a.list:
        for f in FILES:
            print(os.path.join(a.out, f))
        return 0
    texts = dict(zip(FILES, (records_h(records), records_cpp(records), services_h(services), services_cpp(services))))
    for name, text in texts.items():
        path = os.path.join(a.out, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write_if_changed(path, text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
