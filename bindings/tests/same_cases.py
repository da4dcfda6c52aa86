#!/usr/bin/env python3
"""One table of cases run through the Python module and through the LuaJIT
module, whose outcomes must be the same, so that the two keep one shape:
the same calls (submit, get and post with options), the same options and
values (64-bit ones too), the same arguments refused, with the argument or
option named, and the same results.

    same_cases.py LUAJIT

The library is TELVO_LIBRARY (CTest sets it to the one just built). Both
run against one loopback server started here (bindings/python/tests/
loopback.py); the Lua side is same_cases.lua, given the cases as a Lua file.
"""

import json
import os
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "python", "tests"))

import telvo  # noqa: E402
from loopback import LoopbackServer  # noqa: E402

WAIT = 20  # seconds; a bound, never reached when things work


class Int64(int):
    """A value that Lua gets as an int64_t cdata (its numbers are doubles)."""


class UInt64(int):
    """A value that Lua gets as a uint64_t cdata."""


# call: submit (default), get or post; path on the server, or url; then
# what both must do: refused naming a word, or end (status, code).
CASES = [
    dict(name="a GET", path="/hello", expect=("finished", 200)),
    dict(name="get() takes options", call="get", path="/redirect/2",
         options={"timeout": 5, "max_redirects": 3}, expect=("finished", 200)),
    dict(name="post() takes header lines and options", call="post", path="/echo", body="a=1",
         headers=[["X-A", "1"]], options={"stall": 30}, expect=("finished", 200)),
    dict(name="header lines as one text, a binary body", method="PUT", path="/echo",
         headers="X-A: 1\r\nX-B: two", body=bytes(range(256)), expect=("finished", 200)),
    dict(name="a header table of one line", path="/echo", headers={"X-C": "3"},
         expect=("finished", 200)),
    dict(name="HEAD", method="HEAD", path="/bytes/5000", expect=("finished", 200)),
    dict(name="a missing page", path="/status/404", expect=("finished", 404)),
    dict(name="a deadline", path="/slow", options={"timeout": 0.3}, expect=("failed", 28)),
    dict(name="too many redirects", path="/redirect/2", options={"max_redirects": 2},
         expect=("failed", 47)),
    dict(name="a response cap", path="/bytes/2000", options={"max_response_bytes": 1000},
         expect=("failed", 63)),
    dict(name="the largest response cap", path="/hello",
         options={"max_response_bytes": Int64(2**63 - 1)}, expect=("finished", 200)),
    dict(name="a refused connection", url="{closed}", expect=("failed", 7)),
    dict(name="a response cap beyond the largest", path="/hello",
         options={"max_response_bytes": UInt64(2**63)}, refused="max_response_bytes"),
    dict(name="more redirects than the library follows", path="/hello",
         options={"max_redirects": 51}, refused="max_redirects"),
    dict(name="no stall time", path="/hello", options={"stall": 0}, refused="stall"),
    dict(name="a negative deadline", path="/hello", options={"timeout": -1}, refused="timeout"),
    dict(name="a deadline beyond what the library takes", path="/hello",
         options={"timeout": 1e300}, refused="timeout"),
    dict(name="a redirect count that is not whole", path="/hello",
         options={"max_redirects": 1.5}, refused="max_redirects"),
    dict(name="an unknown option", path="/hello", options={"colour": 1}, refused="colour"),
    dict(name="a NUL in the URL", path="/hello\0x", refused="url"),
    dict(name="a NUL in the method", method="GET\0", path="/hello", refused="method"),
    dict(name="a line feed in a header line", path="/hello", headers=[["X-A", "1\n2"]],
         refused="header"),
]


def closed_url():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return "http://127.0.0.1:%d/" % probe.getsockname()[1]


def url_of(case, server, closed):
    return closed if case.get("url") == "{closed}" else server.url(case["path"])


def run_python(service, case, url):
    """The raw outcome of one case through the Python module."""
    options = {name: int(value) if isinstance(value, int) else value
               for name, value in case.get("options", {}).items()}
    call = case.get("call", "submit")
    try:
        if call == "get":
            request = service.get(url, case.get("headers"), **options)
        elif call == "post":
            request = service.post(url, case.get("body"), case.get("headers"), **options)
        else:
            request = service.submit(case.get("method", "GET"), url, case.get("headers"),
                                     case.get("body"), **options)
    except (TypeError, ValueError, telvo.TelvoError) as error:
        return {"kind": b"refused", "message": str(error).encode()}
    with request:
        status = request.wait(WAIT)
        return {"kind": b"done", "status": status.name.lower().encode(),
                "code": str(request.code).encode(), "body": request.body,
                "header_text": request.header_text,
                "error_text": (request.error_text or "").encode()}


def lua_literal(value):
    if value is None:
        return "nil"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, UInt64):
        return "%dULL" % value
    if isinstance(value, Int64):
        return "%dLL" % value
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, str):
        value = value.encode("utf-8")
    if isinstance(value, bytes):
        return '"' + "".join("\\%03d" % byte for byte in value) + '"'
    if isinstance(value, list):
        return "{" + ", ".join(lua_literal(item) for item in value) + "}"
    if isinstance(value, dict):
        return "{" + ", ".join("[%s] = %s" % (lua_literal(key), lua_literal(item))
                               for key, item in value.items()) + "}"
    raise TypeError(value)


def run_lua(luajit, cases, urls):
    """The raw outcomes of the cases through the LuaJIT module."""
    chunk = "return {\n" + "".join(
        "  {call = %s, method = %s, url = %s, headers = %s, body = %s, options = %s},\n" % (
            lua_literal(case.get("call", "submit")), lua_literal(case.get("method", "GET")),
            lua_literal(url), lua_literal(case.get("headers")), lua_literal(case.get("body")),
            lua_literal(case.get("options")))
        for case, url in zip(cases, urls)) + "}\n"
    with tempfile.NamedTemporaryFile("w", suffix=".lua") as listing:
        listing.write(chunk)
        listing.flush()
        result = subprocess.run([luajit, os.path.join(HERE, "same_cases.lua"), listing.name],
                                stdout=subprocess.PIPE, timeout=120, check=False)
    if result.returncode != 0:
        sys.exit("FAIL: same_cases.lua exited with %d:\n%s"
                 % (result.returncode, result.stdout.decode("utf-8", "replace")))
    outcomes = [{} for _ in cases]
    for line in result.stdout.decode("ascii").splitlines():
        index, field, value = line.split("\t")
        outcomes[int(index) - 1][field] = bytes.fromhex(value)
    return outcomes


def shape(case, raw, closed):
    """What must agree, from a raw outcome: the echo's report without the
    client's port, and the figures, not their wording."""
    if raw.get("kind") == b"refused":
        message = raw["message"].decode("utf-8", "replace")
        return {"refused": True, "names it": case.get("refused", "?") in message}, message
    body = raw["body"]
    if case.get("path") == "/echo":
        report = json.loads(body)
        body = (report["method"], report["body"],
                [pair for pair in report["headers"] if pair[0].startswith("X-")])
    # The echo's length follows the digits of the client's port.
    kept = (b"X-Custom:",) if case.get("path") == "/echo" else (b"X-Custom:", b"Content-Length:")
    headers = sorted(line for line in raw["header_text"].split(b"\n") if line.startswith(kept))
    error_text = raw["error_text"].decode("utf-8", "replace")
    port = closed.rsplit(":", 1)[1].strip("/")
    return {"refused": False, "status": raw["status"].decode(), "code": int(raw["code"]),
            "body": body, "headers": headers, "error text": bool(error_text),
            "error text names the port": port in error_text}, error_text


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    failures = 0
    with LoopbackServer() as server:
        closed = closed_url()
        urls = [url_of(case, server, closed) for case in CASES]
        with telvo.Service() as service:
            python = [run_python(service, case, url) for case, url in zip(CASES, urls)]
        lua = run_lua(sys.argv[1], CASES, urls)
    for case, from_python, from_lua in zip(CASES, python, lua):
        python_shape, python_text = shape(case, from_python, closed)
        lua_shape, lua_text = shape(case, from_lua, closed)
        problems = []
        if python_shape != lua_shape:
            problems.append("Python %r, Lua %r" % (python_shape, lua_shape))
        for side, got in (("Python", python_shape), ("Lua", lua_shape)):
            if "refused" in case and not (got["refused"] and got["names it"]):
                problems.append("%s did not refuse it naming %r" % (side, case["refused"]))
            if "expect" in case and (got["refused"] or
                                     (got["status"], got["code"]) != case["expect"]):
                problems.append("%s: expected %s" % (side, case["expect"]))
        print("%-6s %s%s" % ("FAILED" if problems else "ok", case["name"],
                             "".join("\n  " + problem for problem in problems)))
        if case.get("refused"):
            print("         Python: %s\n         Lua:    %s" % (python_text, lua_text))
        failures += bool(problems)
    print("%d cases, %d differ or fail" % (len(CASES), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
