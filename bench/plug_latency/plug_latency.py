"""Plug-in and unplug latency of the service.

The real service runs in a umockdev testbed with a scanner twin that answers at once and notes
when each command line arrives. The scanner is registered and the UIDAI keys are stored by a
first plug-in; then, for every cycle, the scanner is plugged in and RDSERVICE is polled until it
answers READY, the plug-in pass is let finish, the scanner is unplugged and RDSERVICE is polled
until it answers NOTREADY.

Times are taken from the moment the testbed announces the tty (the uevent a real device gives
as it comes or goes; with events off, from the start of the plug or unplug). Between plug-in
and READY the service has to run the scanner's part of the connect sequence
(identity, clock), whose commands each carry a pause the service must make after writing
(100 us per byte plus 2.5 ms): those pauses are printed apart, and READY is also given beyond
them. The same cycles without the tty's udev events show what the periodic pass alone gives.
"""
import os
import statistics
import sys
import threading
import time

from capture_support import pct, wait_until_settled
from sim.harness import Testbed, enter_private_network
from sim.scanner.twin import ScannerTwin

CYCLES = int(os.environ.get("PLUG_BENCH_CYCLES", "30"))
POLL_CYCLES = int(os.environ.get("PLUG_BENCH_POLL_CYCLES", "8"))
POLL_S = 0.002
PAUSE_PER_BYTE_S = 100e-6
PAUSE_PER_COMMAND_S = 2500e-6


class StampingTwin(ScannerTwin):
    """Notes the arrival time and wire length of every command line."""

    def __init__(self, fd, **kwargs):
        super().__init__(fd, **kwargs)
        self._stamp_lock = threading.Lock()
        self.stamps = []  # (perf_counter at arrival, bytes on the wire)

    def _handle_line(self, line):
        with self._stamp_lock:
            self.stamps.append((time.perf_counter(), len(line) + 2))
        super()._handle_line(line)

    def pauses_between(self, start, end):
        with self._stamp_lock:
            return sum(n * PAUSE_PER_BYTE_S + PAUSE_PER_COMMAND_S for t, n in self.stamps if start <= t <= end)


def poll_status(tb, want, timeout=30.0):
    """perf_counter when RDSERVICE first answers `want`."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            if tb.status() == want:
                return time.perf_counter()
        except OSError:
            pass
        time.sleep(POLL_S)
    raise SystemExit("RDSERVICE never answered %s" % want)


def announced(tb, action, fallback):
    """When the testbed announced the scanner's tty (the uevent a real device gives as it comes
    or goes), or `fallback` when events are off."""
    if tb.last_uevent and tb.last_uevent[0] == action and tb.last_uevent[1] >= fallback:
        return tb.last_uevent[1]
    return fallback


def cycles(tb, twin, count):
    """[(ready seconds, pauses seconds, gone seconds)] over count plug cycles, each from the
    moment the scanner's tty came or went (the testbed's own work before that is left out)."""
    rows = []
    for _ in range(count):
        mark = tb.service.line_count()
        called = time.perf_counter()
        tb.plug(twin=twin)
        ready = poll_status(tb, "READY")
        start = announced(tb, "add", called)
        pauses = twin.pauses_between(start, ready)
        # Let the pass finish (keys, registration check) before the scanner goes again.
        tb.service.wait_for_line(r"^Notification: Device is registered with UIDAI\.$", start=mark, timeout=60)
        # The testbed goes on stopping the twin after the tty is gone: poll meanwhile.
        called = time.perf_counter()
        unplugging = threading.Thread(target=tb.unplug)
        unplugging.start()
        gone = poll_status(tb, "NOTREADY")
        unplugging.join()
        rows.append((ready - start, pauses, gone - announced(tb, "remove", called)))
    return rows


def summary(name, rows):
    ready = [r * 1000 for r, _, _ in rows]
    pauses = [p * 1000 for _, p, _ in rows]
    beyond = [(r - p) * 1000 for r, p, _ in rows]
    gone = [g * 1000 for _, _, g in rows]
    print("%s, %d cycles: plug-in to READY p50 %.1f ms, p95 %.1f ms; mandated pauses p50 %.1f ms; "
          "READY beyond the pauses p50 %.1f ms, p95 %.1f ms; unplug to NOTREADY p50 %.1f ms, p95 %.1f ms"
          % (name, len(rows), statistics.median(ready), pct(ready, 95), statistics.median(pauses),
             statistics.median(beyond), pct(beyond, 95), statistics.median(gone), pct(gone, 95)), flush=True)
    return statistics.median(ready), pct(ready, 95), statistics.median(gone), statistics.median(pauses)


def main(build_dir):
    enter_private_network()
    with Testbed(build_dir, twin_factory=lambda fd, **kw: StampingTwin(fd, **kw)) as tb:
        tb.start_server()
        twin = tb.plug(serial="VT0000888001")
        tb.start_service()
        tb.wait_for_port()
        wait_until_settled(tb)
        tb.unplug()
        poll_status(tb, "NOTREADY")
        print("service pid %d; %d cycles with udev events, %d without" % (tb.service.proc.pid, CYCLES, POLL_CYCLES),
              flush=True)

        ready_p50, ready_p95, gone_p50, pauses_p50 = summary("with udev events", cycles(tb, twin, CYCLES))
        print("targets: READY beyond the pauses p50 < 300 ms, NOTREADY p50 < 100 ms", flush=True)
        if POLL_CYCLES > 0:
            tb.announce_uevents = False
            polled = summary("periodic pass only", cycles(tb, twin, POLL_CYCLES))
            tb.announce_uevents = True
            print("udev events against the periodic pass: READY p50 %.1fx faster, NOTREADY p50 %.1fx faster"
                  % (polled[0] / ready_p50, polled[2] / gone_p50), flush=True)
        rc = tb.stop_service()
        if rc != 0:
            raise SystemExit("service exited with %s" % rc)

    print("plug_latency ready_p50_ms=%.1f ready_p95_ms=%.1f gone_p50_ms=%.1f pauses_ms=%.1f"
          % (ready_p50, ready_p95, gone_p50, pauses_p50))


if __name__ == "__main__":
    main(sys.argv[1])
