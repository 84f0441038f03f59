#!/usr/bin/python3
"""Checks the live service against the API document, api/openapi.yaml.

For every operation of the document, Hypothesis generates requests from it:
path ids, valid, missing and broken tokens, each declared body type with
optional content codings, bodies built from the declared schemas and bodies
with values of the wrong kind. Every answer must carry a status the operation
declares, a Content-Type declared for that status, and a body valid against
the declared schema. Then the other way round: for a table of bodies at the
edges of what the service reads (timestamps, lengths in bytes, JSON under
another type), the document's request schema must accept exactly those the
service reads.

    contract_test.py BINARY DOCUMENT    (run by ctest; needs the TODO_TEST_DB_* variables)

CONTRACT_EXAMPLES sets the examples per operation (default 40).
"""

import gzip
import json
import os
import random
import re
import sys
import traceback
import urllib.parse
import uuid
import zlib
from xml.sax.saxutils import escape

import yaml
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from jsonschema import Draft202012Validator, RefResolver

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service, run_sql  # noqa: E402

EXAMPLES = int(os.environ.get("CONTRACT_EXAMPLES", "40"))


def resolve(doc, node):
    while isinstance(node, dict) and "$ref" in node:
        path = node["$ref"].lstrip("#/").split("/")
        node = doc
        for part in path:
            node = node[part.replace("~1", "/").replace("~0", "~")]
    return node


# ---- values from schemas -------------------------------------------------

json_scalars = st.one_of(
    st.none(), st.booleans(), st.integers(-(2**63), 2**64), st.floats(allow_nan=False, allow_infinity=False),
    st.text(max_size=12),
)
any_json = st.recursive(
    json_scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=3), st.dictionaries(st.text(max_size=6), inner, max_size=3)),
    max_leaves=6,
)


def from_schema(doc, schema):
    """A strategy for values valid against the (small) schema subset the document uses."""
    schema = resolve(doc, schema)
    if "const" in schema:
        return st.just(schema["const"])
    if "enum" in schema:
        return st.sampled_from(schema["enum"])
    if "oneOf" in schema:
        return st.one_of([from_schema(doc, s) for s in schema["oneOf"]])
    if "allOf" in schema:
        return from_schema(doc, schema["allOf"][0])
    kind = schema.get("type")
    if isinstance(kind, list):
        return st.one_of([from_schema(doc, dict(schema, type=k)) for k in kind])
    if kind == "null":
        return st.none()
    if kind == "boolean":
        return st.booleans()
    if kind == "integer":
        return st.integers(schema.get("minimum", -(2**63)), schema.get("maximum", 2**63 - 1))
    if kind == "string":
        if "pattern" in schema:
            return st.from_regex(schema["pattern"], fullmatch=True)
        return st.text(min_size=schema.get("minLength", 0), max_size=24)
    if kind == "array":
        items = schema.get("items", {})
        return st.lists(from_schema(doc, items) if items else any_json, max_size=4)
    if kind == "object":
        props = schema.get("properties", {})
        required = set(schema.get("required", []))
        return st.fixed_dictionaries(
            {k: from_schema(doc, v) for k, v in props.items() if k in required},
            optional={k: from_schema(doc, v) for k, v in props.items() if k not in required},
        )
    return any_json


@st.composite
def body_value(draw, doc, schema):
    """Mostly a valid value; sometimes some members of the wrong kind, or
    a value of another shape altogether."""
    value = draw(from_schema(doc, schema))
    roll = draw(st.integers(0, 9))
    if roll < 6 or not isinstance(value, dict):
        return value
    if roll < 9:
        props = list(resolve(doc, schema).get("properties", {}))
        for key in draw(st.lists(st.sampled_from(props), max_size=3, unique=True)) if props else []:
            value[key] = draw(any_json)
        return value
    return draw(any_json)


def text_of(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if value is None:
        return ""
    if isinstance(value, (dict, list)):
        return json.dumps(value)
    return str(value)


def pairs(value):
    """Form fields of a generated value (lists repeat their name)."""
    if not isinstance(value, dict):
        return [("value", text_of(value))]
    out = []
    for k, v in value.items():
        for item in v if isinstance(v, list) else [v]:
            out.append((k, text_of(item)))
    return out


def xml_safe(text):
    return re.sub("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]", "", text)


def encode_body(media, value):
    """(Content-Type, body bytes) for a generated value in a declared body type."""
    if media.endswith("json"):
        return media, json.dumps(value).encode()
    if media == "application/x-www-form-urlencoded":
        return media, urllib.parse.urlencode(pairs(value)).encode()
    if media == "multipart/form-data":
        boundary = uuid.uuid4().hex
        parts = []
        for k, v in pairs(value):
            parts.append(
                '--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n'
                % (boundary, k.replace('"', ""), v)
            )
        parts.append("--%s--\r\n" % boundary)
        return "multipart/form-data; boundary=" + boundary, "".join(parts).encode()
    if media in ("application/xml", "text/xml"):
        items = "".join(
            "<%s>%s</%s>" % (k, escape(xml_safe(v)), k)
            for k, v in pairs(value)
            if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_.-]*", k)
        )
        return media, ("<Body>%s</Body>" % items).encode()
    raise ValueError(media)


CODINGS = {
    "gzip": gzip.compress,
    "deflate": zlib.compress,
}


# ---- the check -----------------------------------------------------------


class Contract:
    def __init__(self, doc, svc):
        self.doc = doc
        self.svc = svc
        self.token = svc.login_token()
        good = self.token
        head, payload, signature = good.split(".")
        flipped = signature[:-2] + ("A" if signature[-2] != "A" else "B") + signature[-1]
        self.auth_choices = [
            {"Authorization": "Bearer " + good},
            {"Authorization": "Bearer " + good},
            {"Authorization": "Bearer " + good},
            {},
            {"Authorization": "Bearer"},
            {"Authorization": "Bearer not.a.token"},
            {"Authorization": "Bearer %s.%s.%s" % (head, payload, flipped)},
        ]
        # A few rows for ids to find.
        for i in range(3):
            svc.post_json("/api/todos/create", {"title": "task %d" % i}, self.token)
        # What the start made, kept when each operation's examples are taken out.
        self.kept = [int(run_sql("SELECT COALESCE(MAX(id), 0) FROM %s" % table, svc.database))
                     for table in ("to_dos", "users")]
        self.checked = 0

    def ids(self):
        return st.one_of(
            st.integers(-2, 12).map(str),
            st.sampled_from(["007", "+3", "-1", "9223372036854775807", "9223372036854775808", "abc", "1.0", "%37"]),
            st.text(alphabet=st.characters(blacklist_categories=("Cs",)), min_size=1, max_size=8),
        )

    @st.composite
    def request(draw, self, path, method, op):
        params = [resolve(self.doc, p) for p in op.get("parameters", [])]
        url = path
        if any(p["in"] == "path" for p in params):
            ident = draw(self.ids())
            url = path.replace("{id}", urllib.parse.quote(ident, safe=""))
        headers = {}
        if op.get("security"):
            headers.update(draw(st.sampled_from(self.auth_choices)))
        body = None
        request_body = op.get("requestBody")
        if request_body:
            content = resolve(self.doc, request_body)["content"]
            media = draw(st.sampled_from(sorted(content)))
            value = draw(body_value(self.doc, content[media]["schema"]))
            ctype, body = encode_body(media, value)
            headers["Content-Type"] = ctype
            if draw(st.integers(0, 4)) == 0:
                coding = draw(st.sampled_from(sorted(CODINGS)))
                body = CODINGS[coding](body)
                headers["Content-Encoding"] = coding
        elif method == "post" and draw(st.booleans()):
            headers["Content-Type"] = "application/json"
            body = json.dumps(draw(any_json)).encode()
        return method.upper(), url, headers, body

    def check(self, path, method, op, req):
        verb, url, headers, body = req
        status, answer_headers, data = self.svc.request(verb, url, body, headers)
        where = "%s %s %r body=%r -> %d %r" % (verb, url, headers, (body or b"")[:300], status, data[:300])
        responses = op["responses"]
        assert str(status) in responses, "status not declared for %s %s: %s" % (verb, path, where)
        declared = resolve(self.doc, responses[str(status)])
        content = declared.get("content")
        self.checked += 1
        if verb == "HEAD":
            assert data == b"", where
            return status
        if not content:
            assert data == b"", "undeclared body: " + where
            return status
        ctype = answer_headers.get("content-type", "")
        assert ctype in content, "Content-Type %r not declared: %s" % (ctype, where)
        if ctype.startswith("application/json"):
            instance = json.loads(data)
        else:
            instance = data.decode("utf-8")
        schema = content[ctype]["schema"]
        validator = Draft202012Validator(schema, resolver=RefResolver.from_schema(self.doc))
        errors = sorted(validator.iter_errors(instance), key=lambda e: list(e.path))
        assert not errors, "body does not match the document: %s\n%s" % (
            "; ".join(e.message for e in errors[:3]),
            where,
        )
        return status


# ---- the document's request schemas against what the service reads -------

# Timestamps the service reads (a real date and time of day, "T" or "t", a
# fraction of 1 to 9 digits after "." or ",", "Z", "z" or an offset up to
# 23:59) and ones it refuses; the document must draw the same line.
TIMESTAMPS = [
    "2026-12-16T10:15:00Z", "2024-02-29T00:00:00Z", "2000-02-29T12:00:00+05:30",
    "2026-12-16t10:15:00.123456789z", "2026-12-16T10:15:00,5Z", "2026-04-30T23:59:59-23:59",
    "2026-12-16T10:15:00.100Z",
    "2026-13-01T00:00:00Z", "2026-30-01T00:00:00Z", "2026-00-10T00:00:00Z", "2026-12-00T00:00:00Z",
    "2026-12-32T00:00:00Z", "2026-04-31T00:00:00Z", "2026-02-29T00:00:00Z", "1900-02-29T00:00:00Z",
    "2026-12-16T24:00:00Z", "2026-12-16T10:81:00Z", "2026-12-16T10:15:60Z", "2026-12-16T10:15:00.Z",
    "2026-12-16T10:15:00.1234567890Z", "2026-12-16T10:15:00+24:00", "2026-12-16T10:15:00+02:60",
    "2026-12-16 10:15:00Z", "2026-12-16T10:15:00",
]
# The service counts a title's and a first name's length in UTF-8 bytes.
SHORT_TEXTS = ["ab", "abc", "\u00e9", "\u00e9a", "\u20ac", "\U0001f600"]


def agreement_cases():
    """(path, Content-Type, body value): posted, and validated against the
    document's request schema for that type."""
    cases = [("/api/todos/create", "application/json", {"title": "abc", "CreatedAt": t}) for t in TIMESTAMPS]
    cases += [("/api/todos/create", "application/json", {"title": t}) for t in SHORT_TEXTS]
    for name in SHORT_TEXTS:
        unique = uuid.uuid4().hex
        user = {"first_name": name, "last_name": "L", "email": "agree-%s@example.test" % unique,
                "phone_number": unique, "password": "pw-123456"}
        cases.append(("/api/user/create", "application/json", user))
    # Every type ending in "json" is read as JSON: text/json is the usual one.
    cases += [
        ("/api/todos/create", "text/json", {"title": "abc"}),
        ("/api/user/login", "text/json", {"email": "nobody@example.test", "password": "x"}),
    ]
    return cases


def check_agreement(contract):
    """Each body the service reads (200, or for log-in an unknown
    account rather than a refused body) the document accepts, and each it
    refuses the document refuses; the answers match the document as usual."""
    doc = contract.doc
    mismatches = []
    for path, media, value in agreement_cases():
        op = doc["paths"][path]["post"]
        content = resolve(doc, op["requestBody"])["content"]
        if media in content:
            validator = Draft202012Validator(content[media]["schema"], resolver=RefResolver.from_schema(doc))
            documented = validator.is_valid(value)
        else:
            documented = False
        headers = {"Content-Type": media, "Authorization": "Bearer " + contract.token}
        status = contract.check(path, "post", op, ("POST", path, headers, json.dumps(value).encode()))
        read = status == 200 or (path == "/api/user/login" and status == 404)
        if read != documented:
            mismatches.append("%s %s %r: service %s, document %s" % (
                path, media, value, "reads it" if read else "refuses it (%d)" % status,
                "allows it" if documented else "refuses it"))
    assert not mismatches, "request schemas disagree with the service:\n  " + "\n  ".join(mismatches)


def forget_generated(contract):
    """Takes out the rows an operation's examples created (not the tasks and
    the log-in account of the start) and brings each table's next id back
    down: no example changes what the next operation's examples meet."""
    todos, users = contract.kept
    run_sql("DELETE FROM to_dos WHERE id > %d OR id < 1; DELETE FROM users WHERE id > %d OR id < 1;"
            " ALTER TABLE to_dos AUTO_INCREMENT = 1; ALTER TABLE users AUTO_INCREMENT = 1"
            % (todos, users), contract.svc.database)


def property_for(contract, path, method, op):
    @settings(
        max_examples=EXAMPLES,
        deadline=None,
        database=None,
        suppress_health_check=list(HealthCheck),
        print_blob=True,
    )
    @given(req=contract.request(path, method, op))
    def prop(req):
        contract.check(path, method, op, req)

    return prop


def main():
    binary, document = sys.argv[1], sys.argv[2]
    with open(document) as f:
        doc = yaml.safe_load(f)
    Draft202012Validator.check_schema(resolve(doc, {"$ref": "#/components/schemas/User"}))
    failures = 0
    passed = 0
    # Generated log-ins come from one address and mostly name unknown
    # e-mails: with the back-off on, all but the first few would be answered
    # 429 before their bodies are read. The back-off has tests of its own.
    with Service(binary, extra_env={"LOGIN_FAILURES_BEFORE_DELAY": "0"}, prefix="contract") as svc:
        contract = Contract(doc, svc)
        for path, item in doc["paths"].items():
            for method, op in item.items():
                if method not in ("get", "head", "post", "put", "delete", "patch", "options"):
                    continue
                name = "%s %s" % (method.upper(), path)

                prop = property_for(contract, path, method, op)
                try:
                    prop()
                    passed += 1
                    print("ok   %s" % name, flush=True)
                except Exception:  # noqa: BLE001 - report every operation, then fail
                    failures += 1
                    print("FAIL %s" % name, flush=True)
                    traceback.print_exc()
                forget_generated(contract)
        try:
            check_agreement(contract)
            passed += 1
            print("ok   request schemas agree with the service", flush=True)
        except Exception:  # noqa: BLE001
            failures += 1
            print("FAIL request schemas agree with the service", flush=True)
            traceback.print_exc()
        print("%d requests checked" % contract.checked)
    print("%d passed, %d failed" % (passed, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    random.seed()
    sys.exit(main())
