#!/usr/bin/env python3
"""One table of cases run through the Python module and through the LuaJIT
module, whose outcomes must be the same, so that the two keep one shape:
the same calls (submit, get and post with options), the same options and
values (64-bit ones too), the same arguments refused, with the argument or
option named, what an older library cannot take refused the same way, the
same results, and the same bodies taken in part or streamed in pieces.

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
from loopback import LoopbackServer, pattern  # noqa: E402

WAIT = 20  # seconds; a bound, never reached when things work


class Int64(int):
    """A value that Lua gets as an int64_t cdata (its numbers are doubles)."""


class UInt64(int):
    """A value that Lua gets as a uint64_t cdata."""


# call: submit (default), get or post; path on the server, or url; read:
# wait (default), or stream in pieces of piece bytes; take: bytes taken
# once done; version: the version the module holds the library to, lowered
# to make a 1.1 library of this one; then what both must do: refused naming
# a word (or each of a tuple of words), or end (status, code), and where
# whole=N, the bytes taken and then the body kept make the N bytes of
# /bytes/N.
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
    # 1.2: lanes, bodies taken and streamed, windows, decoding.
    dict(name="get() takes a lane", call="get", path="/hello", options={"lane": 3},
         expect=("finished", 200)),
    dict(name="post() takes the last lane and decoding", call="post", path="/echo", body="b=2",
         options={"lane": 15, "decompress": True}, expect=("finished", 200)),
    dict(name="a window over a body smaller than it", path="/bytes/2000",
         options={"window": 65536}, expect=("finished", 200)),
    dict(name="the largest window", path="/hello", options={"window": Int64(2**40)},
         expect=("finished", 200)),
    dict(name="a body taken in part", path="/bytes/5000", take=1500, whole=5000,
         expect=("finished", 200)),
    dict(name="a window, the body streamed", path="/bytes/1000000", options={"window": 65536},
         read="stream", piece=65536, whole=1000000, expect=("finished", 200)),
    dict(name="a paced body streamed in small pieces", path="/paced/200000", read="stream",
         piece=10000, whole=200000, expect=("finished", 200)),
    dict(name="a stream of a failed transfer", path="/slow", options={"timeout": 0.3},
         read="stream", expect=("failed", 28)),
    dict(name="a decoded body", path="/gzip/20000", options={"decompress": True},
         whole=20000, expect=("finished", 200)),
    dict(name="an encoded body kept as sent", path="/gzip/20000", options={"decompress": False},
         expect=("finished", 200)),
    dict(name="a lane beyond the last", path="/hello", options={"lane": 16}, refused="lane"),
    dict(name="a negative lane", path="/hello", options={"lane": -1}, refused="lane"),
    dict(name="a lane that is not whole", path="/hello", options={"lane": 1.5}, refused="lane"),
    dict(name="a window below the smallest", path="/hello", options={"window": 65535},
         refused="window"),
    dict(name="a window beyond the largest", path="/hello", options={"window": 2**40 + 1},
         refused="window"),
    dict(name="decompress as a number", path="/hello", options={"decompress": 1},
         refused="decompress"),
    dict(name="a lane for a 1.1 library", path="/hello", options={"lane": 1}, version=10100,
         refused=("lane", "1.2", "1.1.0")),
    dict(name="a window for a 1.1 library", path="/hello", options={"window": 65536},
         version=10100, refused=("window", "1.2", "1.1.0")),
    dict(name="no decoding for a 1.1 library", path="/hello",
         options={"decompress": False, "timeout": 5}, version=10100,
         refused=("decompress", "1.2", "1.1.0")),
    dict(name="the options of 1.1 for a 1.1 library", path="/hello",
         options={"timeout": 5, "max_redirects": 1}, version=10100, expect=("finished", 200)),
]


def closed_url():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return "http://127.0.0.1:%d/" % probe.getsockname()[1]


def url_of(case, server, closed):
    return closed if case.get("url") == "{closed}" else server.url(case["path"])


def run_python(service, case, url):
    """The raw outcome of one case through the Python module."""
    saved = service.library.version
    service.library.version = case.get("version", saved)
    try:
        return submit_python(service, case, url)
    finally:
        service.library.version = saved


def submit_python(service, case, url):
    options = {name: int(value) if isinstance(value, int) and not isinstance(value, bool)
               else value for name, value in case.get("options", {}).items()}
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
        outcome = {"kind": b"done"}
        if case.get("read") == "stream":
            piece, pieces = case.get("piece", 65536), []
            try:
                for data in request.stream(piece, WAIT):
                    pieces.append(data)
            except (telvo.TelvoError, TimeoutError) as error:
                outcome["stream_error"] = str(error).encode()
            outcome["taken"] = b"".join(pieces)
            fit = all(0 < len(data) <= piece for data in pieces)
            outcome["pieces_fit"] = b"1" if fit else b"0"
            status = request.status()
        else:
            status = request.wait(WAIT)
            if "take" in case:
                outcome["taken"] = request.take(case["take"])
        if "version" not in case:
            outcome["figures"] = " ".join(str(request.info(key)) for key in FIGURES).encode()
        outcome.update({"status": status.name.lower().encode(), "code": str(request.code).encode(),
                        "body": request.body, "header_text": request.header_text,
                        "error_text": (request.error_text or "").encode()})
        return outcome


# Figures compared after every case a 1.2 library performs.
FIGURES = [telvo.Info.LANE, telvo.Info.BYTES_TAKEN, telvo.Info.HTTP_VERSION,
           telvo.Info.BYTES_RECEIVED, telvo.Info.BODY_SIZE]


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
        "  {call = %s, method = %s, url = %s, headers = %s, body = %s, options = %s,\n"
        "   read = %s, piece = %s, take = %s, version = %s},\n" % (
            lua_literal(case.get("call", "submit")), lua_literal(case.get("method", "GET")),
            lua_literal(url), lua_literal(case.get("headers")), lua_literal(case.get("body")),
            lua_literal(case.get("options")), lua_literal(case.get("read")),
            lua_literal(case.get("piece")), lua_literal(case.get("take")),
            lua_literal(case.get("version")))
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
        words = case.get("refused", "?")
        words = (words,) if isinstance(words, str) else words
        return {"refused": True, "names it": all(word in message for word in words)}, message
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
    stream_error = raw.get("stream_error", b"").decode("utf-8", "replace")
    return {"refused": False, "status": raw["status"].decode(), "code": int(raw["code"]),
            "body": body, "headers": headers, "error text": bool(error_text),
            "error text names the port": port in error_text, "taken": raw.get("taken"),
            "pieces fit": raw.get("pieces_fit"), "figures": raw.get("figures"),
            "stream failed": bool(stream_error),
            "stream error names the code": " 28" in stream_error}, error_text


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
                continue
            if "whole" in case and (got["taken"] or b"") + got["body"] != pattern(case["whole"]):
                problems.append("%s: the bytes taken and kept are not those sent" % side)
            if case.get("read") == "stream" and (got["stream failed"] != (got["status"] == "failed")
                                                 or got["pieces fit"] != b"1"):
                problems.append("%s: the stream did not end as its request did" % side)
        print("%-6s %s%s" % ("FAILED" if problems else "ok", case["name"],
                             "".join("\n  " + problem for problem in problems)))
        if case.get("refused"):
            print("         Python: %s\n         Lua:    %s" % (python_text, lua_text))
        failures += bool(problems)
    print("%d cases, %d differ or fail" % (len(CASES), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
