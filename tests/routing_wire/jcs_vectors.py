#!/usr/bin/env python3
"""Writes jcs_vectors.json: canonical forms (RFC 8785 restricted to integers below 2^53) and their
SHA-256 digests, computed here with the Python standard library only, so the C++ writer is checked
against a second, independent implementation. The test reads the output file; run this script again
only when a vector is added:  python3 tests/routing_wire/jcs_vectors.py
"""

import hashlib
import json
import os

LIMIT = 2 ** 53
DEEPEST = 64


class Refused(Exception):
    pass


class NegativeZero:
    pass


def parse_int(text):
    # "-0" is a floating-point number in the canonical form's eyes.
    return NegativeZero() if text == "-0" else int(text)


def parse_float(text):
    return float(text)


def canonical(value, depth=0, omit=None):
    if depth > DEEPEST:
        raise Refused("RC_JCS_DEPTH")
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, (float, NegativeZero)):
        raise Refused("RC_JCS_UNSUPPORTED_NUMBER")
    if isinstance(value, int):
        if abs(value) >= LIMIT:
            raise Refused("RC_JCS_UNSUPPORTED_NUMBER")
        return str(value)
    if isinstance(value, str):
        # json.dumps escapes exactly ", \\, \b \t \n \f \r and other controls as \u00xx (lower-case hex).
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, list):
        return "[" + ",".join(canonical(v, depth + 1) for v in value) + "]"
    if isinstance(value, dict):
        keys = sorted((k for k in value if k != omit), key=lambda k: k.encode("utf-16-be"))
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + canonical(value[k], depth + 1)
                              for k in keys) + "}"
    raise TypeError(type(value))


# (name, JSON text of the input, member left out of the top-level object or None)
INPUTS = [
    ("scalars", '[null,true,false,0,-1,42,"x"]', None),
    ("largest safe integers", '[9007199254740991,-9007199254740991]', None),
    ("2^53 refused", '9007199254740992', None),
    ("-2^53 refused", '-9007199254740992', None),
    ("fraction refused", '1.0', None),
    ("exponent refused", '1e2', None),
    ("negative zero refused", '-0', None),
    ("nested fraction refused", '{"a":[1,2.5]}', None),
    ("escapes", '"quote \\" backslash \\\\ slash / tab \\t nl \\n cr \\r ff \\f bs \\b nul \\u0000 us \\u001f del \\u007f"', None),
    ("non-ASCII stays raw", '"\\u00e9 \\u20ac \\ud83d\\ude00 \\uff61"', None),
    ("keys by UTF-16 code units",
     '{"\\uff61":1,"\\ud83d\\ude00":2,"\\u00e9":3,"a":4,"\\ue000":5,"\\ud800\\udc00":6,"":7,"aa":8,"A":9}', None),
    ("nested objects sorted", '{"b":{"z":1,"y":[{"d":1,"c":2}]},"a":null}', None),
    ("receipt without its digest member",
     '{"receipt_sha256":"x","b":1,"a":"\\u00e9","n":{"receipt_sha256":"kept"}}', "receipt_sha256"),
    ("depth 64", "[" * 64 + "1" + "]" * 64, None),
    ("depth 65 refused", "[" * 65 + "1" + "]" * 65, None),
    ("object depth 64", '{"a":' * 64 + "1" + "}" * 64, None),
    ("object depth 65 refused", '{"a":' * 65 + "1" + "}" * 65, None),
    ("a send receipt",
     '{"receipt_id":"rcpt-102","receipt_type":"ROUTE_SEND_AUTHORIZED_V1","journal_seq":102,'
     '"occurred_at_utc":"2026-01-02T03:04:05Z","authority_effect":"NONE","turn_id":"turn-1",'
     '"route":{"brain":"SOL","provider":"provider-a","model_id":"model-a-1","route_generation":"route-gen-7"},'
     '"scope_used":"ONCE","payload_sha256":"' + "ab" * 32 + '","consent_receipt_id":"rcpt-101",'
     '"route_check_1":"PASS","route_check_2":"PASS","guard_result":"PASS","dispatch_allowed":true,'
     '"receipt_sha256":"' + "00" * 32 + '"}', "receipt_sha256"),
]


def main():
    vectors = []
    for name, text, omit in INPUTS:
        value = json.loads(text, parse_int=parse_int, parse_float=parse_float)
        entry = {"name": name, "input": text, "omit": omit}
        try:
            out = canonical(value, 0, omit)
            entry.update(canonical=out, sha256=hashlib.sha256(out.encode("utf-8")).hexdigest(), error=None)
        except Refused as refused:
            entry.update(canonical=None, sha256=None, error=str(refused))
        vectors.append(entry)
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "jcs_vectors.json"), "w", encoding="ascii") as out:
        json.dump(vectors, out, ensure_ascii=True, indent=1)
        out.write("\n")


if __name__ == "__main__":
    main()
