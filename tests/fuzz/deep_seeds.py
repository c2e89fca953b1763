#!/usr/bin/env python3
"""Writes the deeply nested seeds of every fuzz target into tests/fuzz/corpus/<target>/deep-*:
nesting just at and just past the limit of 1000 levels. Seeds that add no coverage to the
others are then left out by merging (scripts/fuzz merge)."""
import os

LIMIT = 1000
corpus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def arrays(n, inner="0"):
    return "[" * n + inner + "]" * n


def objects(n, key="a", inner="0"):
    return ('{"%s":' % key) * n + inner + "}" * n


def chain(n, open_, close, inner="{}"):
    return open_ * n + inner + close * n


def pairs(depth, prefix, open_, close, suffix):
    """prefix, then units of two levels (open_ ... close) down to `depth` levels in all;
    prefix opens prefix.count('{') + prefix.count('[') levels."""
    k, odd = divmod(depth - prefix.count("{") - prefix.count("["), 2)
    return prefix + open_ * k + ("{}" if odd else "") + close * k + suffix


def kinds():
    # hcl: the ways an expression or a body nests (n levels)
    yield "hcl", "tuple", lambda n: "a = " + arrays(n) + "\n"
    yield "hcl", "object", lambda n: "a = " + chain(n, "{a=", "}", "0") + "\n"
    yield "hcl", "parens", lambda n: "a = " + chain(n, "(", ")", "0") + "\n"
    yield "hcl", "call", lambda n: "a = " + chain(n, "f(", ")", "0") + "\n"
    yield "hcl", "unary", lambda n: "a = " + "!" * n + "x\n"
    yield "hcl", "binary", lambda n: "a = " + "x+" * n + "x\n"
    yield "hcl", "conditional", lambda n: "a = " + "x?x:" * n + "x\n"
    yield "hcl", "index", lambda n: "a = " + chain(n, "x[", "]", "0") + "\n"
    yield "hcl", "template", lambda n: "a = " + chain(n, '"${', '}"', "0") + "\n"
    yield "hcl", "blocks", lambda n: chain(n, "b{\n", "}\n", "")
    yield "hcl", "labels", lambda n: "b" + ' "x"' * n + " {}\n"
    # records: free-form JSON, nested records, lists of records (n JSON levels)
    yield "records", "DashboardFullWithMeta", lambda n: "DashboardFullWithMeta\n" + objects(1, "dashboard", arrays(n - 1))
    yield "records", "Folder-parents", lambda n: "Folder\n" + pairs(n, "", '{"parents":[', "]}", "")
    yield "records", "Hit-list", lambda n: "Hit\n" + arrays(n)
    # plan_state: nested modules, resource values, outputs
    yield "plan_state", "state-modules", lambda n: pairs(
        n, '0{"format_version":"1.0","values":{"root_module":', '{"child_modules":[', "]}", "}}")
    yield "plan_state", "plan-modules", lambda n: pairs(
        n, '1{"format_version":"1.2","planned_values":{"root_module":', '{"child_modules":[', "]}", "}}")
    yield "plan_state", "state-values", lambda n: (
        '0{"format_version":"1.0","values":{"root_module":{"resources":[{"address":"a.b","type":"a",'
        '"name":"b","values":{"v":' + arrays(n - 6) + "}}]}}}")
    yield "plan_state", "plan-output", lambda n: (
        '1{"format_version":"1.2","planned_values":{"outputs":{"o":{"value":' + arrays(n - 4) + "}}}}")
    # request: the "/generate" body and the settings
    yield "request", "generate", lambda n: '0{"target":"server","outputFormat":' + arrays(n - 1) + "}"
    yield "request", "settings", lambda n: '2{"orvaneUrl":"http://127.0.0.1:9","headers":' + objects(n - 1) + "}"
    # answers: YAML in flow and block style, XML elements
    yield "answers", "yaml-flow", lambda n: "application/x-yaml\n" + arrays(n)
    yield "answers", "yaml-block", lambda n: "application/x-yaml\n" + "- " * n + "0\n"
    yield "answers", "xml", lambda n: "application/xml\n" + chain(n, "<a>", "</a>", "0")
    # resource_files: documents
    yield "resource_files", "spec", lambda n: '{"kind":"Dashboard","spec":' + arrays(n - 1) + "}"
    yield "resource_files", "objects", lambda n: objects(n)


def seeds():
    for target, kind, make in kinds():
        yield target, f"{kind}-at", make(LIMIT)
        yield target, f"{kind}-over", make(LIMIT + 1)


for target, name, text in seeds():
    with open(os.path.join(corpus, target, "deep-" + name), "wb") as f:
        f.write(text.encode())
