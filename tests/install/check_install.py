#!/usr/bin/env python3
"""Installs telvo from a build directory into a temporary prefix, and builds
the Debian package, then builds the consumer project against each, through
the CMake package and through pkg-config, and runs it against a loopback
HTTP server started here.

Checked: the installed files and symbolic links (versioned SONAME), the
project's licence beside them, the version of the package, of the .pc file and of the header macros, a
consumer that compiles as strict C99 against the installed header, the
Python module finding the installed library by its SONAME, and the .deb
holding the same files as the installation.
"""

import argparse
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

BODY = b"hello from the loopback server"
RUN_TIMEOUT = 60
# Where Debian looks for a package's licence; the .deb's files are those
# installed, so it is there in both.
LICENSE_PATH = "share/doc/telvo/copyright"
STARTED = time.monotonic()


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def run(command, env=None, cwd=None):
    print("+ [%.1fs] %s" % (time.monotonic() - STARTED, " ".join(command)), flush=True)
    full_env = dict(os.environ)
    full_env.update(env or {})
    result = subprocess.run(command, env=full_env, cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=RUN_TIMEOUT, check=False)
    output = result.stdout.decode("utf-8", "replace")
    if result.returncode != 0:
        print(output)
        fail("%s exited with %d" % (command[0], result.returncode))
    return output


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        found = self.path == "/hello"
        body = BODY if found else b"no such path"
        self.send_response(200 if found else 404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def installed_files(root):
    """Relative paths under root; symbolic links as 'path -> target'."""
    files = set()
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, root)
            if os.path.islink(path):
                relative += " -> " + os.readlink(path)
            files.add(relative)
    return files


def find_libdir(root):
    for directory, _, names in os.walk(root):
        if "telvo.pc" in names:
            return os.path.relpath(os.path.dirname(directory), root)
    fail("no telvo.pc under " + root)


def check_layout(root, version, source_dir):
    libdir = find_libdir(root)
    major = version.split(".")[0]
    files = installed_files(root)
    targets = [f for f in files if os.path.basename(f).startswith("telvoTargets-")]
    expected = {
        "include/telvo/telvo.h",
        "include/telvo/telvo_ext.h",
        "include/telvo/telvo_export.h",
        "%s/libtelvo.so.%s" % (libdir, version),
        "%s/libtelvo.so.%s -> libtelvo.so.%s" % (libdir, major, version),
        "%s/libtelvo.so -> libtelvo.so.%s" % (libdir, major),
        "%s/cmake/telvo/telvoConfig.cmake" % libdir,
        "%s/cmake/telvo/telvoConfigVersion.cmake" % libdir,
        "%s/cmake/telvo/telvoTargets.cmake" % libdir,
        "%s/pkgconfig/telvo.pc" % libdir,
        LICENSE_PATH,
    }
    expected.update(targets)
    if len(targets) != 1 or files != expected:
        fail("installed files differ:\n  missing %s\n  unexpected %s"
             % (sorted(expected - files), sorted(files - expected)))
    with open(os.path.join(root, LICENSE_PATH), "rb") as installed, \
            open(os.path.join(source_dir, "LICENSE"), "rb") as source:
        if installed.read() != source.read():
            fail("%s is not the project's LICENSE" % LICENSE_PATH)
    library = os.path.join(root, libdir, "libtelvo.so." + version)
    if shutil.which("readelf"):
        dynamic = run(["readelf", "-d", library])
        if "[libtelvo.so.%s]" % major not in dynamic:
            fail("SONAME of %s is not libtelvo.so.%s:\n%s" % (library, major, dynamic))
    return libdir


def check_consumer_runs(executable, url, version, env=None):
    output = run([executable, url, BODY.decode()], env=env)
    major, minor, patch = (int(part) for part in version.split("."))
    number = major * 10000 + minor * 100 + patch
    if "telvo %s (%s) library %d" % (version, version, number) not in output:
        fail("consumer did not report version %s:\n%s" % (version, output))
    print(output, end="")


def configure_consumer(args, build, prefix, wanted):
    return subprocess.run(
        [args.cmake, "-S", os.path.join(args.source_dir, "tests", "install", "consumer"),
         "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_C_COMPILER=" + args.c_compiler,
         "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF", "-DCMAKE_BUILD_TYPE=Release",
         "-DTELVO_WANTED_VERSION=" + wanted],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=RUN_TIMEOUT, check=False)


def check_package_versions(args, work, prefix):
    """The package accepts every version of its major one up to its own."""
    major, minor = (int(part) for part in args.version.split(".")[:2])
    accepted = ["%d.0" % major, "%d.%d" % (major, minor)]
    refused = ["%d.%d" % (major, minor + 1), "%d.0" % (major + 1)]
    for wanted in accepted + refused:
        build = os.path.join(work, "versions", wanted)
        result = configure_consumer(args, build, prefix, wanted)
        print("+ find_package(telvo %s): %s" % (wanted, "found" if result.returncode == 0
                                                 else "not found"), flush=True)
        if (result.returncode == 0) != (wanted in accepted):
            print(result.stdout.decode("utf-8", "replace"))
            fail("find_package(telvo %s) should %s" % (wanted, "succeed" if wanted in accepted
                                                       else "fail"))


def check_cmake_consumer(args, work, prefix, url, name):
    build = os.path.join(work, "cmake-consumer-" + name)
    run([args.cmake, "-S", os.path.join(args.source_dir, "tests", "install", "consumer"),
         "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_C_COMPILER=" + args.c_compiler,
         "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF", "-DCMAKE_BUILD_TYPE=Release"])
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        found = [line.strip() for line in cache if line.startswith("telvo_DIR:")]
    if not found or not found[0].split("=", 1)[1].startswith(prefix):
        fail("find_package(telvo) did not find the package under %s: %s" % (prefix, found))
    run([args.cmake, "--build", build])
    # No library path: the executable finds the library through its RPATH.
    check_consumer_runs(os.path.join(build, "consumer"), url, args.version)


def check_pkg_config_consumer(args, work, prefix, libdir, url, name, sysroot=""):
    # Only this package's directory is searched; with a sysroot, pkg-config
    # puts it in front of the paths the .pc file names.
    pc_dir = sysroot + os.path.join(prefix, libdir, "pkgconfig")
    env = {"PKG_CONFIG_PATH": pc_dir, "PKG_CONFIG_LIBDIR": pc_dir}
    if sysroot:
        env["PKG_CONFIG_SYSROOT_DIR"] = sysroot
    modversion = run([args.pkg_config, "--modversion", "telvo"], env=env).strip()
    if modversion != args.version:
        fail("pkg-config says version %s, expected %s" % (modversion, args.version))
    flags = run([args.pkg_config, "--cflags", "--libs", "telvo"], env=env).split()
    executable = os.path.join(work, "pkg-config-consumer-" + name)
    source = os.path.join(args.source_dir, "tests", "install", "consumer", "consumer.c")
    run([args.c_compiler, "-std=c99", "-Wall", "-Wextra", "-Wpedantic", "-Werror", source, "-o",
         executable] + flags)
    check_consumer_runs(executable, url, args.version,
                        env={"LD_LIBRARY_PATH": sysroot + os.path.join(prefix, libdir)})


def check_python_module(args, prefix, libdir, url):
    """The module finds the installed library by its SONAME, as a host would."""
    module_dir = os.path.join(args.source_dir, "bindings", "python")
    script = ("import sys, telvo\n"
              "with telvo.Service() as service, service.get(sys.argv[1]) as request:\n"
              "    request.wait(30)\n"
              "    print(request.code, request.body.decode(), service.library.path)\n")
    env = {"LD_LIBRARY_PATH": os.path.join(prefix, libdir), "PYTHONPATH": module_dir,
           "PYTHONDONTWRITEBYTECODE": "1", "TELVO_LIBRARY": ""}
    output = run([sys.executable, "-c", script, url], env=env)
    if "200 %s libtelvo.so.1" % BODY.decode() not in output:
        fail("the Python module did not fetch through the installed library:\n" + output)
    print(output, end="")


def check_deb(args, work, install_files, url):
    if not shutil.which("dpkg-deb"):
        print("dpkg-deb missing: the Debian package is not checked")
        return
    out = os.path.join(work, "deb")
    run([args.cpack, "-G", "DEB", "--config", os.path.join(args.build_dir, "CPackConfig.cmake"),
         "-B", out])
    debs = [name for name in os.listdir(out) if name.endswith(".deb")]
    if len(debs) != 1:
        fail("expected one .deb in %s, found %s" % (out, debs))
    deb = os.path.join(out, debs[0])
    fields = run(["dpkg-deb", "-f", deb, "Package", "Version", "Depends"])
    print(fields, end="")
    if "Version: %s" % args.version not in fields or "libcurl" not in fields:
        fail("unexpected control fields:\n" + fields)
    root = os.path.join(work, "deb-root")
    run(["dpkg-deb", "-x", deb, root])
    usr = os.path.join(root, "usr")
    deb_files = installed_files(usr)
    if deb_files != install_files:
        fail("the .deb and the installation differ:\n  only in .deb %s\n  only installed %s"
             % (sorted(deb_files - install_files), sorted(install_files - deb_files)))
    libdir = find_libdir(usr)
    with open(os.path.join(usr, libdir, "pkgconfig", "telvo.pc")) as pc:
        if "prefix=/usr\n" not in pc.read():
            fail("telvo.pc of the .deb does not say prefix=/usr")
    check_cmake_consumer(args, work, usr, url, "deb")
    check_pkg_config_consumer(args, work, "/usr", libdir, url, "deb", sysroot=root)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    for option in ("build-dir", "source-dir", "version", "cmake", "cpack", "pkg-config",
                   "c-compiler"):
        parser.add_argument("--" + option, required=True)
    args = parser.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                              daemon=True)
    thread.start()
    url = "http://127.0.0.1:%d/hello" % server.server_address[1]
    work = tempfile.mkdtemp(prefix="telvo-install-check-")
    try:
        prefix = os.path.join(work, "prefix")
        run([args.cmake, "--install", args.build_dir, "--prefix", prefix])
        libdir = check_layout(prefix, args.version, args.source_dir)
        check_package_versions(args, work, prefix)
        check_cmake_consumer(args, work, prefix, url, "install")
        check_pkg_config_consumer(args, work, prefix, libdir, url, "install")
        check_python_module(args, prefix, libdir, url)
        check_deb(args, work, installed_files(prefix), url)
    finally:
        server.shutdown()
        server.server_close()
        shutil.rmtree(work, ignore_errors=True)
    print("install check passed")


if __name__ == "__main__":
    main()
