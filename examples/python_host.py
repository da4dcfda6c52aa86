#!/usr/bin/env python3
"""A Python host: fetches the URLs given, all at once, with the telvo module.

    python_host.py URL...     exits 1 if a transfer failed

The module is bindings/python/telvo.py; it finds the library through
TELVO_LIBRARY or the system's library path.
"""

import os
import sys

try:
    import telvo
except ImportError:  # run from a source tree
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                    "bindings", "python"))
    import telvo


def main(urls):
    if not urls:
        print("usage: python_host.py URL...", file=sys.stderr)
        return 2
    failed = 0
    with telvo.Service() as service:
        requests = [service.submit("GET", url, headers=[("Accept", "*/*")]) for url in urls]
        for url, request in zip(urls, requests):
            with request:  # deletes the request at the end of the block
                status = request.wait(timeout=60)
                if status is telvo.Status.FINISHED:
                    print("rid %d: code %d, %d header lines, %d body bytes  %s"
                          % (request.rid, request.code, len(request.headers), len(request.body),
                             url))
                    print("  content type:", request.header("Content-Type", "(none)"))
                elif status is telvo.Status.FAILED:
                    failed += 1
                    print("rid %d failed: %s (libcurl code %d)  %s"
                          % (request.rid, request.error_name, request.error, url))
                else:
                    failed += 1
                    print("rid %d still pending after 60 s  %s" % (request.rid, url))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
