#!/usr/bin/env python3
"""Runs the README's snippets as written, from the checkout, as a reader
does after the README's two commands (scripts/demo.sh and scripts/test.sh).

    readme_snippets.py --source-dir DIR --build-dir DIR --c-compiler CC

Every fenced block of README.md must match exactly one entry of SNIPPETS,
and every entry one block, so that a snippet added, changed beyond
recognition or dropped is noticed here. Each entry says what is done with
its block:

  run      run with bash (-e, -u, pipefail) in the checkout; its output must
           match the entry's patterns;
  compile  a C fragment, compiled (not run: it names a placeholder host) as
           the body of main, its #include lines before it;
  demo     the demo's sample output: every line of it but the progress lines
           (which depend on timing) and "..." must come, in that order, in
           the output of the demo built here, numbers aside;
  skip     not run here, for the reason the entry gives.

The snippets name build-test/plain/, where scripts/test.sh builds the
library and the examples. Run from another build, they are given that
build's folder instead, so that what is checked is what was just built.
Nothing here reaches beyond 127.0.0.1: the snippets start the local servers
they use.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

TIMEOUT = 90  # seconds for one snippet; a bound, never reached when things work
SNIPPET_BUILD = "build-test/plain"

# (name, test of the block's language and text, action, patterns or reason)
SNIPPETS = [
    ("the two commands", lambda lang, text: text.startswith("scripts/demo.sh "), "skip",
     "they are what the others come after; the second line fetches from the network"),
    ("a host in a few lines", lambda lang, text: lang == "c", "compile", None),
    ("building by hand", lambda lang, text: text.startswith("cmake -S . -B build -DTELVO_WERROR"),
     "skip", "the build and the whole suite again, in build/: what scripts/test.sh does"),
    ("install", lambda lang, text: "cmake --install build --prefix /usr/local" in text, "skip",
     "installs into /usr/local and the system's packages: install_consumer does the same in a "
     "temporary prefix"),
    ("find_package", lambda lang, text: lang == "cmake", "skip",
     "a consumer's CMakeLists.txt: install_consumer builds one against the installed package"),
    ("pkg-config", lambda lang, text: text.startswith("cc -std=c99 my_host.c"), "skip",
     "needs the library installed: install_consumer builds its consumer this way"),
    ("Python", lambda lang, text: "python3 - <<'PY'" in text, "run",
     [r"^200 \[.*\('X-Custom', 'abc'\).*\] b'hello world'$",
      r"^200 1000000 \(1000000, 1000000\)$"]),
    ("LuaJIT", lambda lang, text: "luajit - " in text, "run",
     [r"^200\t11\thello world$", r"^200\t1000000$"]),
    ("the demo's output", lambda lang, text: text.startswith("demo.sh: building"), "demo", None),
    ("the examples", lambda lang, text: "examples/c_host" in text, "run",
     [r"^rid 1: code 200, .* 11 body bytes .*/hello$",
      r"^rid 2: code 200, .* 300000 body bytes .*/bytes/300000$",
      r"^  body: \{\"method\": \"POST\", \"path\": \"/echo\", \"body\": \"a=1\"",
      r"^rid 1: code 200, .* 11 body bytes .*/hello\n  content type: \(none\)$"]),
    ("C#", lambda lang, text: lang == "csharp", "skip",
     "a fragment of an async method: examples/csharp_host.cs is a whole host, built and run by "
     "example_csharp_host"),
    ("Mono's dllmap", lambda lang, text: lang == "xml" and "dllmap" in text, "skip",
     "a program's .config: example_csharp_host runs its example with one"),
    ("Windows", lambda lang, text: text.startswith("scripts/build-windows.sh"), "skip",
     "the Windows build is a run of its own (scripts/build-windows.sh, in .ci/run)"),
    ("longer runs", lambda lang, text: "stress_test --seconds 600" in text, "skip",
     "runs of ten minutes to an hour, by hand"),
]


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def blocks(readme):
    """(language, text, line number) of every fenced block."""
    found, lines = [], readme.split("\n")
    i = 0
    while i < len(lines):
        opening = re.match(r"^```(\w*)$", lines[i])
        if opening:
            start = i
            i += 1
            while i < len(lines) and lines[i] != "```":
                i += 1
            if i == len(lines):
                fail("README.md line %d: a fenced block that never ends" % (start + 1))
            found.append((opening.group(1), "\n".join(lines[start + 1:i]) + "\n", start + 1))
        i += 1
    return found


def for_this_build(text, source_dir, build_dir):
    named = os.path.realpath(os.path.join(source_dir, SNIPPET_BUILD))
    if os.path.realpath(build_dir) == named:
        return text
    text = text.replace("$PWD/" + SNIPPET_BUILD, build_dir)
    return text.replace(SNIPPET_BUILD + "/", build_dir + "/")


def environment():
    env = dict(os.environ)
    for name in ("TELVO_LIBRARY", "PYTHONPATH", "LUA_PATH"):
        env.pop(name, None)  # the snippets set what they need
    env["PYTHONDONTWRITEBYTECODE"] = "1"  # no caches left in the checkout
    env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1,localhost,::1"
    return env


def run(command, source_dir, **kwargs):
    result = subprocess.run(command, cwd=source_dir, env=environment(), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=TIMEOUT, check=False, **kwargs)
    return result.returncode, result.stdout.decode("utf-8", "replace")


def run_snippet(name, text, patterns, source_dir, build_dir):
    status, output = run(["bash", "-euo", "pipefail", "-c",
                          for_this_build(text, source_dir, build_dir)], source_dir)
    print(output, end="")
    if status != 0:
        fail("the snippet %r exited with %d" % (name, status))
    missing = [p for p in patterns if not re.search(p, output, re.MULTILINE)]
    if missing:
        fail("the output of the snippet %r does not match %s" % (name, missing))


def compile_fragment(name, text, source_dir, compiler):
    lines = text.split("\n")
    includes = [line for line in lines if line.startswith("#")]
    body = [line for line in lines if not line.startswith("#")]
    program = "\n".join(includes + ["int main(void) {"] + body + ["return 0;", "}", ""])
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "fragment.c")
        with open(source, "w") as out:
            out.write(program)
        status, output = run([compiler, "-std=c99", "-pedantic-errors", "-fsyntax-only", "-I",
                              os.path.join(source_dir, "include"), source], source_dir)
    print(output, end="")
    if status != 0:
        fail("the fragment %r does not compile as C99 (as the body of main):\n%s"
             % (name, program))


def shape(line):
    """A line with its numbers and progress bar left out, spaces collapsed."""
    line = re.sub(r"\[[#.]+\]", "[bar]", line)
    line = re.sub(r"\d+(?:\.\d+)?", "N", line)
    return " ".join(line.split())


def check_demo_output(text, source_dir, build_dir):
    demo = os.path.join(build_dir, "examples", "telvo-demo")
    # The library's lines (standard error) and the demo's are compared each
    # in their own order: how the two interleave depends on timing.
    result = subprocess.run([demo], cwd=source_dir, env=environment(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=TIMEOUT, check=False)
    streams = {"stdout": result.stdout.decode("utf-8", "replace"),
               "stderr": result.stderr.decode("utf-8", "replace")}
    print(streams["stdout"] + streams["stderr"], end="")
    if result.returncode != 0:
        fail("the demo exited with %d, the README says 0" % result.returncode)
    progress = re.compile(r"^\[ *[0-9.]+s\] rid +[0-9]+ +(running|queued) ")
    for stream, output in streams.items():
        wanted = [shape(line) for line in text.split("\n")
                  if line.strip() and line != "..." and not line.startswith("demo.sh: ")
                  and not progress.match(line) and line.startswith("telvo: ") == (
                      stream == "stderr")]
        got = [shape(line) for line in output.split("\n") if line.strip()]
        at = 0
        for line in wanted:
            try:
                at = got.index(line, at) + 1
            except ValueError:
                fail("the README's demo output has a line that the demo does not write to %s "
                     "here, or not in that place (numbers aside): %r" % (stream, line))
    print("the README's demo output matches the demo's, numbers aside")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("source-dir", "build-dir", "c-compiler"):
        parser.add_argument("--" + option, required=True)
    args = parser.parse_args()
    source_dir = os.path.abspath(args.source_dir)
    build_dir = os.path.abspath(args.build_dir)
    with open(os.path.join(source_dir, "README.md")) as readme:
        found = blocks(readme.read())

    used = {}
    for lang, text, line in found:
        matching = [entry for entry in SNIPPETS if entry[1](lang, text)]
        if len(matching) != 1:
            fail("README.md line %d: the block %r matches %s of the entries of SNIPPETS: say "
                 "there what is done with it" % (line, text.split("\n")[0],
                                                 [entry[0] for entry in matching] or "none"))
        name, _, action, detail = matching[0]
        if name in used:
            fail("README.md lines %d and %d: two blocks for the entry %r"
                 % (used[name], line, name))
        used[name] = line
        print("=== README.md line %d: %s (%s) ===" % (line, name, action), flush=True)
        if action == "skip":
            print("not run: " + detail)
        elif action == "run":
            run_snippet(name, text, detail, source_dir, build_dir)
        elif action == "compile":
            compile_fragment(name, text, source_dir, args.c_compiler)
        elif action == "demo":
            check_demo_output(text, source_dir, build_dir)
    unused = [entry[0] for entry in SNIPPETS if entry[0] not in used]
    if unused:
        fail("no block of README.md for %s: drop the entries, or the snippets went missing"
             % unused)
    print("every snippet of README.md is accounted for")


if __name__ == "__main__":
    main()
