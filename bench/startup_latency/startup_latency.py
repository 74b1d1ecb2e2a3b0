"""Benchmark driver of bench/startup_latency (see run)."""
import os
import socket
import statistics
import sys
import time

from sim.harness import Testbed, enter_private_network
from sim.harness.testbed import SERVER_PORT
from sim.release import build_release
from sim.server.releases import ReleaseShelf
from sim.server.silent import SilentServer

RUNS = int(os.environ.get("STARTUP_BENCH_RUNS", "3"))
GUARD = 60
# What the start-up must stay within, seconds.
TARGETS = {"answering": 6.0, "never answers": 6.0, "refuses": 1.0, "release download held": 6.0}


def first_answer(tb):
    """Starts the service; seconds from the start to the first RDSERVICE answer."""
    start = time.monotonic()
    tb.start_service()
    while True:
        if time.monotonic() - start > GUARD:
            raise SystemExit("no RDSERVICE answer within %d s:\n%s" % (GUARD, tb.service.output()[-3000:]))
        if tb.service.proc.poll() is not None:
            raise SystemExit("service ended:\n" + tb.service.output()[-3000:])
        try:
            with socket.create_connection(("127.0.0.1", 11100), timeout=1) as s:
                s.sendall(b"RDSERVICE / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                if s.recv(64).startswith(b"HTTP/1.1 200"):
                    return time.monotonic() - start
        except OSError:
            pass
        time.sleep(0.01)  # start-up probe only


def run_case(build, case, release):
    tb = Testbed(build)
    silent = None
    try:
        if case == "answering":
            tb.start_server()
        elif case == "never answers":
            silent = SilentServer(SERVER_PORT)
        elif case == "release download held":
            shelf = ReleaseShelf(tb.start_server())
            shelf.publish(release)
            shelf.hold_archive()
        seconds = first_answer(tb)
        if case == "release download held":
            if os.path.exists(os.path.join(tb.install_dir, "velmforce.lck")):
                raise SystemExit("the release was applied before the service answered")
            shelf.release_archive()
        if tb.stop_service() != 0:
            raise SystemExit("service did not stop cleanly")
        return seconds
    finally:
        if silent is not None:
            silent.close()
        tb.close()


def main(build):
    enter_private_network()
    release = build_release(build, 9, 9)
    results = {}
    for case in TARGETS:
        results[case] = [run_case(build, case, release) for _ in range(RUNS)]
        v = results[case]
        print("%-22s start to first RDSERVICE answer: median %.2f s, max %.2f s over %d runs (target %.0f s: %.2f of it)"
              % (case, statistics.median(v), max(v), len(v), TARGETS[case], max(v) / TARGETS[case]), flush=True)
    ok = all(max(v) <= TARGETS[c] for c, v in results.items())
    print("startup_latency " + " ".join("%s_max_s=%.2f" % (c.replace(" ", "_"), max(v)) for c, v in results.items())
          + (" within_targets=yes" if ok else " within_targets=NO"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
