"""stderr_lines.py COMMAND...: runs stderr_host and checks that the
library's INFO line reaches the pipe while the host still runs, not when it
exits, however the host's C runtime buffers standard error."""

import select
import subprocess
import sys
import time

LINE = b"telvo: INFO: initializing..."
BOUND = 10  # seconds; a bound, never reached when things work


def main():
    host = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    seen = b""
    deadline = time.monotonic() + BOUND
    try:
        while LINE not in seen and time.monotonic() < deadline:
            ready, _, _ = select.select([host.stderr], [], [], 0.1)
            if ready:
                chunk = host.stderr.read1(4096)
                if not chunk:
                    break
                seen += chunk
        still_running = host.poll() is None
    finally:
        host.stdin.close()
        rest = host.stderr.read()
        code = host.wait(BOUND)
    if LINE not in seen:
        print("the line was not written while the host ran; got %r, then %r at exit"
              % (seen, rest))
        return 1
    if not still_running or code != 0:
        print("the host ended early or failed: exit code %r" % code)
        return 1
    print("the INFO line arrived while the host ran")
    return 0


if __name__ == "__main__":
    sys.exit(main())
