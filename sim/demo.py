#!/usr/bin/python3
"""`make demo`: the service with a simulated scanner and management server, reachable from this
machine's shell with curl and from a browser through the test page (web/index.html, served at
http://127.0.0.1:8000/), until Ctrl-C. Nothing is left behind.

    /usr/bin/python3 sim/demo.py --build-dir build [--build [--jobs N] [--cmake-args ARGS]]

With --build it first builds the tree quietly: one progress line, and the compiler's and the
build tool's own messages (errors) as they come.
"""
import argparse
import functools
import http.server
import os
import re
import shlex
import signal
import ssl
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from sim.harness import Testbed  # noqa: E402

WEB_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "web")
PAGE_HOST, PAGE_PORT = "127.0.0.1", 8000


class _PageHandler(http.server.SimpleHTTPRequestHandler):
    """Static files of web/, GET and HEAD only, no directory listings, nothing logged."""

    def list_directory(self, path):
        self.send_error(404)
        return None

    def log_message(self, *args):
        pass


def serve_pages(host=PAGE_HOST, port=PAGE_PORT, root=WEB_DIR, tls=None):
    """Serves the test page on host:port (loopback only) from a thread; returns the server
    (`shutdown()` and `server_close()` end it). tls: (certificate file, key file) to serve
    https instead of http."""
    if host not in ("127.0.0.1", "::1", "localhost"):
        raise ValueError("the page server listens on the loopback only")
    server = http.server.ThreadingHTTPServer((host, port), functools.partial(_PageHandler, directory=root))
    server.daemon_threads = True
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*tls)
        # The handshake happens on the connection's own thread, at its first read.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


PID_OPTIONS = ('<PidOptions ver="1.0"><Opts fCount="1" fType="2" iCount="0" pCount="0" format="0" '
               'pidVer="2.0" timeout="10000" posh="UNKNOWN" env="P" /></PidOptions>')


def commands(tb):
    keys = os.path.join(os.path.dirname(os.path.abspath(__file__)), "keys")
    return "\n".join([
        "",
        "The RD service is up with a simulated TR460U L1 scanner (serial %s)." % tb.twin.serial,
        "Try, from another shell:",
        "",
        "  curl -s -X RDSERVICE http://127.0.0.1:11100/rd",
        "  curl -s --cacert %s -X RDSERVICE https://127.0.0.1:11100/rd   # same port, TLS"
        % os.path.join(tb.install_dir, "velm_localhost_ca.crt"),
        "  curl -s -X RDSERVICE http://127.0.0.1:11200/rd",
        "  curl -s -X DEVICEINFO http://127.0.0.1:11100/rd/info",
        "  curl -s -X CAPTURE http://127.0.0.1:11100/rd/capture -H 'Content-Type: text/xml' \\",
        "       --data '%s' > /tmp/piddata.xml" % PID_OPTIONS,
        "",
        "Decrypt and check the PID block of that answer with the UIDAI test key of its environment",
        "(env P = prod, PP = preprod, S = stage):",
        "",
        "  PYTHONPATH=%s /usr/bin/python3 -m sim.scanner.pidverify --key %s/uidai_prod_test.key --piddata /tmp/piddata.xml"
        % (os.path.dirname(os.path.dirname(os.path.abspath(__file__))), keys),
        "  (see `/usr/bin/python3 -m sim.scanner.pidverify --help` for its options)",
        "",
        "Or open the test page in a browser on this machine: http://%s:%d/" % (PAGE_HOST, PAGE_PORT),
        "(discovery, device information and capture, as an integrator's page does them).",
        "",
        "Service log: %s" % os.path.join(tb.install_dir, "Logs"),
        "Ctrl-C stops the service and removes everything the demo made.",
        "",
    ])


# What a build prints about itself rather than about the code: left out of a quiet build.
_BUILD_CHATTER = re.compile(r"^(\[ *\d+%\] |g?make(\[\d+\])?: (Entering|Leaving) directory|Scanning dependencies|"
                            r"Consolidate compiler generated dependencies|-- )")
_PROGRESS = re.compile(r"^\[ *(\d+)%\]")


def quiet_build(build_dir, jobs, cmake_args, out=sys.stdout, cmake="cmake"):
    """Configures (first time only) and builds build_dir, printing one progress line and every
    line that is not the build's own chatter (compiler errors and warnings, a failing step).
    Returns the build's exit status."""
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    steps = []
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        steps.append([cmake, "-S", source, "-B", build_dir, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
                     + shlex.split(cmake_args))
    steps.append([cmake, "--build", build_dir, "-j", str(jobs)])
    tty = out.isatty()
    percent = 0
    shown = False  # a progress line is on the terminal without its line end yet
    announced = False

    def progress(text):
        nonlocal shown, announced
        if tty:  # one line, rewritten in place
            out.write("\r\033[K" + text)
            shown = True
        elif not announced:  # not a terminal: the line once, as the build starts
            out.write("Building the service...\n")
        announced = True
        out.flush()

    for argv in steps:
        progress("Building the service (%d%%)..." % percent)
        with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              errors="replace") as proc:
            for line in proc.stdout:
                line = line.rstrip("\n")
                m = _PROGRESS.match(line)
                if m:
                    percent = int(m.group(1))
                    progress("Building the service (%d%%)..." % percent)
                elif line and not _BUILD_CHATTER.match(line):
                    if shown:
                        out.write("\n")
                        shown = False
                    out.write(line + "\n")
                    out.flush()
            rc = proc.wait()
        if rc != 0:
            if shown:
                out.write("\n")
            out.write("demo: the build failed (exit status %d); the lines above say why\n" % rc)
            out.flush()
            return rc
    if shown:
        out.write("\r\033[K")
    out.write("Built the service in %s.\n" % build_dir)
    out.flush()
    return 0


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", default="build")
    ap.add_argument("--build", action="store_true", help="build the tree first, quietly")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="parallel build jobs (with --build)")
    ap.add_argument("--cmake-args", default="", help="arguments of the first configure (with --build)")
    ap.add_argument("--keep", action="store_true", help="keep the demo's files after it stops")
    args = ap.parse_args(argv)
    if args.build and quiet_build(args.build_dir, args.jobs, args.cmake_args) != 0:
        return 1
    exe = os.path.join(os.path.abspath(args.build_dir), "velm_rd_service_dev")
    if not os.path.exists(exe):
        print("demo: %s is not built; run `make build` first" % exe, file=sys.stderr)
        return 1

    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())

    # Host network namespace on purpose: the user reaches the service with curl.
    with Testbed(args.build_dir, keep_root=args.keep) as tb:
        server = tb.start_server()
        # The scanner's own firmware is what the update service lists: no upgrade, no error.
        server.firmware.publish_package(model="TR460U L1", version=204)
        tb.plug()
        service = tb.start_service()
        try:
            tb.wait_for_port(timeout=30)
            tb.wait_for(lambda: tb.status() == "READY", timeout=60, what="scanner READY")
        except AssertionError as e:
            print("demo: the service did not come up:\n%s" % e, file=sys.stderr)
            return 1
        try:
            pages = serve_pages()
        except OSError as e:
            print("demo: cannot serve the test page on %s:%d: %s" % (PAGE_HOST, PAGE_PORT, e), file=sys.stderr)
            return 1
        print(commands(tb), flush=True)
        print("Test page: http://%s:%d/" % (PAGE_HOST, PAGE_PORT), flush=True)
        shown = service.line_count()
        while not stop.is_set():
            if service.proc.poll() is not None:
                print("demo: the service ended with status %s" % service.proc.returncode, file=sys.stderr)
                break
            # Echo the service's console (notifications) as it goes.
            n = service.line_count()
            if n > shown:
                with service._cv:
                    new = service.lines[shown:n]
                for line in new:
                    print("  service| " + line, flush=True)
                shown = n
            stop.wait(0.5)
        print("\nStopping the demo...", flush=True)
        pages.shutdown()
        pages.server_close()
    print("Done.")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
