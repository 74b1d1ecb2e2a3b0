"""The local endpoint of the real service under many clients at once while a capture holds the
scanner: 64 and then 256 clients, plain and TLS mixed, on both ports and both loopbacks, every
one connected before any sends, each get the full answer to RDSERVICE, OPTIONS or a scanner
call's busy form; none gets the empty busy answer. The capture then completes."""
import os
import socket
import ssl
import threading
import unittest

import test_e2e_capture as e2e  # its fixture class, by module: no test of it is loaded here
from capture_support import PidData, pid_options
from rdclient import NOTREADY_DOC, read_all, response, split_response, tls_context
from sim.harness import enter_private_network

BUILD_DIR = os.environ.get("VELM_BINARY_DIR", "")
SERVICE = os.path.join(BUILD_DIR, "velm_rd_service_dev")
GUARD_SECONDS = 120  # failure guard for any single wait
USED_DOC = NOTREADY_DOC.replace('status="NOTREADY"', 'status="USED"')
DEVICEINFO_BUSY = ('<DeviceInfo xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
                   'xmlns:xsd="http://www.w3.org/2001/XMLSchema" dpId="DAVIRON.VELM" rdsId="RENESAS.VELM.001" '
                   'rdsVer="1.3.5" dc="" mi="TR460U L1" mc="" '
                   'error="RD Service is currently busy with other requests." ><Additional_Info/></DeviceInfo>')

# (request, expected answer) by client number; the origin is echoed where the request has one.
KINDS = [
    (b"RDSERVICE / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", response(USED_DOC)),
    (b"OPTIONS /rd/capture HTTP/1.1\r\nOrigin: http://127.0.0.1:8000\r\nAccess-Control-Request-Method: CAPTURE\r\n\r\n",
     response("", preflight=True, origin="http://127.0.0.1:8000")),
    (b"RDSERVICE /rd HTTP/1.1\r\nOrigin: https://portal.example.test\r\n\r\n",
     response(USED_DOC, origin="https://portal.example.test")),
    (b"OPTIONS * HTTP/1.1\r\nAccess-Control-Request-Method: RDSERVICE\r\n\r\n", response("", preflight=True)),
    (b"DEVICEINFO /rd/info HTTP/1.1\r\n\r\n", response(DEVICEINFO_BUSY)),
]


def setUpModule():
    if not os.path.exists(SERVICE):
        raise unittest.SkipTest("service not built: " + SERVICE)
    enter_private_network()


class EndpointUnderLoad(e2e.ServiceWithScanner):
    """One service with a scanner whose captures can be held (the capture tests' fixture)."""

    def tls_session(self):
        """A session of the service to resume: the clients' handshakes stay cheap, as a
        browser's are after its first request."""
        ctx = tls_context()
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        with ctx.wrap_socket(socket.create_connection(("127.0.0.1", 11100), timeout=GUARD_SECONDS),
                             server_hostname="localhost") as t:
            t.sendall(KINDS[0][0])
            read_all(t)
            return ctx, t.session

    def run_clients(self, count):
        """count clients at once; returns the answers, or the errors, by client number."""
        ctx, session = self.tls_session()
        tls_done = threading.Barrier(count, timeout=GUARD_SECONDS)
        all_open = threading.Barrier(count, timeout=GUARD_SECONDS)
        answers = [None] * count

        def client(i):
            port = 11100 if i % 2 else 11200
            host = "::1" if i % 3 == 0 else "127.0.0.1"
            tls = i % 4 in (1, 2)
            request = KINDS[i % len(KINDS)][0]
            conn = None
            try:
                # TLS handshakes first, then the plain connections (whose first byte the service
                # waits for a few seconds only), then every client sends.
                if tls:
                    raw = socket.create_connection((host, port), timeout=GUARD_SECONDS)
                    conn = ctx.wrap_socket(raw, server_hostname="localhost", session=session)
                tls_done.wait()
                if not tls:
                    conn = socket.create_connection((host, port), timeout=GUARD_SECONDS)
                all_open.wait()
                conn.sendall(request)
                answers[i] = read_all(conn)
            except Exception as e:  # reported with the client's number below
                answers[i] = e
                tls_done.abort()
                all_open.abort()
            finally:
                if conn is not None:
                    conn.close()

        threads = [threading.Thread(target=client, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(GUARD_SECONDS)
        return answers

    def test_clients_at_once_while_a_capture_runs(self):
        self.twin.hold_captures()
        self.addCleanup(self.twin.release_captures)
        result = {}
        capture = threading.Thread(target=lambda: result.setdefault(
            "answer", self.tb.rd("CAPTURE", "/rd/capture", pid_options(fcount="1", ftype="2"), timeout=GUARD_SECONDS)))
        capture.start()
        self.assertTrue(self.twin.capture_arrived.wait(GUARD_SECONDS), "the capture never reached the scanner")
        for count in (64, 256):
            answers = self.run_clients(count)
            for i, got in enumerate(answers):
                with self.subTest(clients=count, client=i):
                    self.assertNotIsInstance(got, Exception)
                    split_response(got)  # exact framing
                    self.assertEqual(got, KINDS[i % len(KINDS)][1])
        self.twin.release_captures()
        capture.join(GUARD_SECONDS)
        self.assertEqual(result["answer"].status, 200)
        self.assertEqual(PidData(result["answer"].text).resp["errCode"], "0")
        self.assertIn('status="READY"', self.tb.rd("RDSERVICE", "/rd").text)


if __name__ == "__main__":
    unittest.main()
