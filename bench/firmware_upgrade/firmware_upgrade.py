"""Firmware upgrade benchmark; runs inside its own network namespace (see run).

A scanner twin in its update firmware answers on a pty and times every frame it gets: when the
frame was complete and when its acknowledgement was written. The management-server twin issues
the secret. The driver (driver.cpp, linked against the build's libraries) unpacks and checks a
package with a 600 KB image, prepares the upgrade, reads the image's S-record file five times
on its own, then erases, writes and applies.

Figures, from the start of the erase to the apply answer:
  total     twin: erase frame complete -> apply acknowledgement written
  pauses    what the link mandates after each write it makes: 100 us per byte + 2.5 ms, summed
            over every frame the service sent in that span. Whether the link makes them is
            read from the frame times (a frame follows the one before no sooner than that
            one's pause); when it does not, the pauses are 0 and said so.
  twin      time the twin took per frame beyond that frame's pause (it answers while the
            service pauses; only the excess delays the service)
  overhead  total - pauses - twin excess: the service's own time (framing, reads, copies)
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from sim.fwpkg import package
from sim.scanner.twin import ScannerTwin
from sim.server import ServerTwin

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
IMAGE_KB = int(os.environ.get("FW_BENCH_IMAGE_KB", "600"))
SERIAL = "VT0000777001"
PAUSE_PER_BYTE_S = 100e-6
PAUSE_PER_WRITE_S = 2500e-6
LIBS = ["firmware", "core", "device", "security", "net", "runtime"]
OVERHEAD_TARGET_PCT = 3.0
SREC_TARGET_MS = 50.0


def mandated_pause(nbytes):
    return nbytes * PAUSE_PER_BYTE_S + PAUSE_PER_WRITE_S


class TimingTwin(ScannerTwin):
    """A scanner twin that notes, per frame, its size and when it came and was answered."""

    def __init__(self, fd, **kwargs):
        super().__init__(fd, **kwargs)
        self._rows_lock = threading.Lock()
        self.rows = []  # [command, start byte, bytes, complete at, answered at]

    def _handle_frame(self, error, frame):
        row = [frame.command if frame else -1, frame.start if frame else -1, len(frame.raw) if frame else 0,
               time.perf_counter(), 0.0]
        super()._handle_frame(error, frame)
        row[4] = time.perf_counter()
        with self._rows_lock:
            self.rows.append(row)


def build_driver(build):
    out = os.path.join(build, "bench", "firmware_upgrade_driver")
    src = os.path.join(HERE, "driver.cpp")
    libs = [os.path.join(build, "src", "libvelm_%s.a" % name) for name in LIBS]
    profile = os.path.join(build, "CMakeFiles", "velm_profile_dev.dir", "src", "service", "ProfileBuiltIn.cpp.o")
    inputs = [src] + libs + [profile]
    if os.path.exists(out) and all(os.path.getmtime(out) >= os.path.getmtime(p) for p in inputs):
        return out
    os.makedirs(os.path.dirname(out), exist_ok=True)
    includes = ["-I" + os.path.join(build, "include", name) for name in LIBS] + ["-I" + os.path.join(build, "generated")]
    subprocess.run(["g++", "-O2", "-std=c++17", "-Wall", "-Wextra", "-Werror", "-o", out, src, profile] + includes
                   + libs + ["-lmbedtls", "-lmbedx509", "-lmbedcrypto", "-lcurl", "-ltinyxml2", "-ludev", "-larchive", "-pthread"],
                   check=True)
    return out


def main():
    build = os.path.abspath(sys.argv[1])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
    driver = build_driver(build)
    base = os.path.join(build, "bench-tmp")
    os.makedirs(base, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="fw-bench-", dir=base) as root:
        install = os.path.join(root, "install")
        firmware = os.path.join(install, "Firmware")
        os.makedirs(firmware)
        data, info = package.build_package("TR460U L1", 125, (123,), image_size=IMAGE_KB * 1024)
        archive = os.path.join(firmware, info["name"])
        with open(archive, "wb") as f:
            f.write(data)

        server = ServerTwin(os.path.join(root, "server"), port=0).start()
        master, slave = os.openpty()
        twin = TimingTwin(master, mode="update", serial=SERIAL, firmware_version="1.23")
        twin.start()
        try:
            proc = subprocess.run([driver, os.ttyname(slave), install, server.origin, server.ca_path, archive],
                                  capture_output=True, text=True, timeout=900)
        finally:
            twin.stop()
            server.stop()
            os.close(slave)
            os.close(master)
        lines = [l for l in proc.stdout.splitlines() if l.startswith("{")]
        result = json.loads(lines[-1]) if lines else {"ok": False, "error": "no result"}
        if not result["ok"] or twin.last_apply is None or not twin.last_apply.get("ok"):
            sys.stderr.write(proc.stdout + proc.stderr)
            raise SystemExit("upgrade failed: %s (twin: %s)" % (result.get("error"), twin.last_apply))

    rows = twin.rows
    erase = next(i for i, r in enumerate(rows) if r[0] == 0x12 and r[1] == 0x01)
    apply = max(i for i, r in enumerate(rows) if r[0] == 0x3D)
    span = rows[erase:apply + 1]
    total = span[-1][4] - span[0][3]
    mandated = [mandated_pause(r[2]) for r in span]
    # Does the link pause after its writes? Then no frame comes sooner after the one before
    # than that one's pause.
    spaced = sum(1 for i in range(len(span) - 1) if span[i + 1][3] - span[i][3] >= 0.9 * mandated[i])
    link_pauses = spaced >= 0.9 * (len(span) - 1)
    pause = [m if link_pauses else 0.0 for m in mandated]
    pauses = sum(pause)
    twin_time = sum(r[4] - r[3] for r in span)
    twin_excess = sum(max(0.0, (r[4] - r[3]) - p) for r, p in zip(span, pause))
    gaps = sum(span[i + 1][3] - span[i][4] for i in range(len(span) - 1))
    overhead = total - pauses - twin_excess
    overhead_pct = 100.0 * overhead / total
    srec_ms = statistics.median(result["srec_ms"])
    frames = len(span)
    data_frames = sum(1 for r in span if r[1] == 0x81)
    sent = sum(r[2] for r in span)

    print("image: %d bytes (%d KB), blob written in %d frames (%d data packets, %d bytes on the link)"
          % (result["image_bytes"], IMAGE_KB, frames, data_frames, sent))
    print("erase -> apply answer:        %8.3f s" % total)
    if link_pauses:
        print("  mandated pauses:            %8.3f s  (100 us/byte + 2.5 ms per write)" % pauses)
    else:
        print("  mandated pauses:            %8.3f s  (the link made none; 100 us/byte + 2.5 ms per write "
              "would be %.3f s)" % (pauses, sum(mandated)))
    print("  twin answering:             %8.3f s  (beyond the pauses: %.3f s)" % (twin_time, twin_excess))
    print("  between answer and next frame: %5.3f s  (service: read the answer, next frame, pause)" % gaps)
    print("  service overhead:           %8.3f s  = %.2f %% of the total (target < %.0f %%)"
          % (overhead, overhead_pct, OVERHEAD_TARGET_PCT))
    if not link_pauses:
        would = total + sum(max(0.0, m - (r[4] - r[3])) for r, m in zip(span, mandated))
        print("  had the link paused after each frame: total %.3f s, overhead %.3f %% of it"
              % (would, 100.0 * overhead / would))
    print("S-record read of the image:   %8.2f ms median of %s (target < %.0f ms)"
          % (srec_ms, ", ".join("%.2f" % v for v in result["srec_ms"]), SREC_TARGET_MS))
    print("firmware_upgrade total_s=%.3f pauses_s=%.3f overhead_pct=%.2f srec_ms=%.2f"
          % (total, pauses, overhead_pct, srec_ms))


if __name__ == "__main__":
    main()
