"""The local RD API server of the real dev service: both ports on both loopbacks, plain and TLS,
through curl and through a Python client; preflight, 404 and 405; exact framing; the Origin
echoed for credentialed clients; TLS versions and session resumption; the connection cap and the
busy answer beyond it; stalled clients. Each test runs the service in its own network namespace."""
import os
import signal
import socket
import ssl
import subprocess
import unittest

from rdclient import (CA_FILE, GUARD_SECONDS, NOT_ALLOWED_BODY, NOT_FOUND_BODY, NOTREADY_DOC, Service,
                      mbedtls_version, read_all, response, split_response, tls_context)

RDSERVICE = b"RDSERVICE / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
PORTS = (11100, 11200)
ATTEMPTS = 5


class RdServerTest(unittest.TestCase):
    def setUp(self):
        self.svc = Service()
        self.addCleanup(self.svc.close)
        # Runs before close removes the sandbox: stop the service, then fail on any sanitizer
        # report it wrote (sanitizer builds report on standard error).
        self.addCleanup(self.stop_and_check_stderr)
        self.svc.start()

    def stop_and_check_stderr(self):
        proc = self.svc.proc
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=GUARD_SECONDS)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                self.fail("the service did not stop on SIGTERM:\n" + self.svc.stderr())
        err = self.svc.stderr()
        self.assertNotIn("Sanitizer", err)
        self.assertNotIn("runtime error:", err)  # UBSan reports without the word
        self.assertEqual(proc.returncode, 0, err)

    def plain(self, port, request, host="127.0.0.1"):
        s = self.svc.ns.connect(port, host=host)
        with s:
            s.sendall(request)
            return read_all(s)

    def tls(self, port, request, host="127.0.0.1", ctx=None, session=None):
        """The answer; with a session, (answer, the connection's session, whether it was resumed)."""
        s = self.svc.ns.connect(port, host=host)
        with (ctx or tls_context()).wrap_socket(s, server_hostname="localhost", session=session) as t:
            t.sendall(request)
            answer = read_all(t)
            if ctx is None:
                return answer
            return answer, t.session, t.session_reused

    def curl(self, url, *args):
        cmd = ["nsenter", "--net=/proc/%d/ns/net" % self.svc.proc.pid, "curl", "-sS", "-i", "--http1.1",
               "--cacert", CA_FILE, "--max-time", str(GUARD_SECONDS)] + list(args) + [url]
        done = subprocess.run(cmd, capture_output=True, timeout=GUARD_SECONDS)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        return done.stdout

    def test_rdservice_on_both_ports_plain_and_tls(self):
        expected = response(NOTREADY_DOC)
        self.assertEqual(self.svc.lines[-1], "VELM RD server started on ports: 11100 and 11200")
        for port in PORTS:
            with self.subTest(port=port):
                self.assertEqual(self.plain(port, RDSERVICE), expected)
                self.assertEqual(self.tls(port, RDSERVICE), expected)
                for scheme in ("http", "https"):
                    self.assertEqual(self.curl("%s://127.0.0.1:%d/" % (scheme, port), "-X", "RDSERVICE"), expected)
                self.assertEqual(self.curl("https://localhost:%d/rd" % port, "-X", "RDSERVICE"), expected)
        # The local CA went to the trust store and the store was refreshed.
        with open(os.path.join(self.svc.root, "opt/VELM_L1_RD_Service/velm_localhost_ca.crt"), "rb") as a, \
                open(os.path.join(self.svc.root, "usr/local/share/ca-certificates/velm_localhost_ca.crt"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        with open(self.svc.ca_calls) as f:
            self.assertEqual(f.read(), "called 0\n")

    def test_preflight_404_and_405(self):
        cases = [
            (b"OPTIONS /rd/capture HTTP/1.1\r\nAccess-Control-Request-Method: CAPTURE\r\n\r\n",
             response("", preflight=True)),
            (b"OPTIONS /x HTTP/1.1\r\naccess-control-request-method: deviceinfo, options\r\n\r\n",
             response("", preflight=True)),
            (b"OPTIONS /rd HTTP/1.1\r\nAccess-Control-Request-Method: GET\r\n\r\n",
             response(NOT_ALLOWED_BODY, 405, "Method Not Allowed")),
            (b"OPTIONS /rd HTTP/1.1\r\n\r\n", response(NOT_ALLOWED_BODY, 405, "Method Not Allowed")),
            (b"GET / HTTP/1.1\r\n\r\n", response(NOT_ALLOWED_BODY, 405, "Method Not Allowed")),
            (b"DEVICEINFO /rd/capture HTTP/1.1\r\n\r\n", response(NOT_ALLOWED_BODY, 405, "Method Not Allowed")),
            (b"CAPTURE /rd/elsewhere HTTP/1.1\r\n\r\n", response(NOT_FOUND_BODY, 404, "Not Found")),
            (b"RDSERVICE  /rd?x=1 HTTP/1.1\r\n\r\n", response(NOTREADY_DOC)),
        ]
        for request, expected in cases:
            with self.subTest(request=request):
                self.assertEqual(self.plain(11100, request), expected)
                self.assertEqual(self.tls(11200, request), expected)
        # curl's own preflight, with the origin echoed.
        out = self.curl("https://127.0.0.1:11100/rd/capture", "-X", "OPTIONS",
                        "-H", "Origin: http://example.test", "-H", "Access-Control-Request-Method: CAPTURE")
        self.assertEqual(out, response("", preflight=True, origin="http://example.test"))

    def test_framing_exact_and_origin_echoed_on_every_kind_of_answer(self):
        """Every answer is its head and exactly Content-Length bytes and says that the
        connection closes; a request with an Origin gets it back with Vary, one without gets *."""
        kinds = [
            (b"RDSERVICE /rd HTTP/1.1\r\n", 200, NOTREADY_DOC),
            (b"OPTIONS /rd/info HTTP/1.1\r\nAccess-Control-Request-Method: DEVICEINFO\r\n", 200, ""),
            (b"GET /rd HTTP/1.1\r\n", 405, NOT_ALLOWED_BODY),
            (b"RDSERVICE /nowhere HTTP/1.1\r\n", 404, NOT_FOUND_BODY),
            (b"DEVICEINFO /rd/info HTTP/1.1\r\n", 200, None),
            (b"CAPTURE /rd/capture HTTP/1.1\r\nContent-Length: 13\r\n", 200, None),
            (b"REGISTER_DEV /rd/regdev HTTP/1.1\r\n", 200, None),
            (b"CAPTURE /rd/capture HTTP/1.1\r\nContent-Length: 2000000\r\n", 413, None),
        ]
        for origin in ("http://127.0.0.1:8000", None):
            for head, code, body in kinds:
                request = head + (b"Origin: %s\r\n" % origin.encode() if origin else b"") + b"\r\n"
                if b"Content-Length: 13" in head:
                    request += b"<PidOptions/>"
                for send in (self.plain, self.tls):
                    with self.subTest(request=request, via=send.__name__):
                        raw = send(11100, request)
                        answer_head, answer_body = split_response(raw)
                        self.assertTrue(answer_head.startswith("HTTP/1.1 %d " % code), answer_head)
                        if body is not None:
                            self.assertEqual(answer_body.decode(), body)
                        if origin:
                            self.assertIn("\r\nAccess-Control-Allow-Origin: %s\r\nVary: Origin\r\n" % origin,
                                          answer_head)
                        else:
                            self.assertIn("\r\nAccess-Control-Allow-Origin: *\r\n", answer_head)
                            self.assertNotIn("Vary", answer_head)
        self.assertEqual(self.plain(11200, b"RDSERVICE / HTTP/1.1\r\nOrigin: https://a.test\r\n\r\n"),
                         response(NOTREADY_DOC, origin="https://a.test"))

    def test_ipv6_loopback(self):
        for port in PORTS:
            with self.subTest(port=port):
                self.assertEqual(self.plain(port, RDSERVICE, host="::1"), response(NOTREADY_DOC))
                self.assertEqual(self.tls(port, RDSERVICE, host="::1"), response(NOTREADY_DOC))
                self.assertEqual(self.curl("https://[::1]:%d/" % port, "-X", "RDSERVICE"), response(NOTREADY_DOC))
        # A client that resolves localhost to ::1 first gets there at once.
        self.assertEqual(self.curl("https://localhost:11100/rd", "-6", "-X", "RDSERVICE"), response(NOTREADY_DOC))

    def test_tls_sessions_resume_by_ticket_and_by_session_id(self):
        for tickets in (True, False):
            ctx = tls_context(tickets=tickets)
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
            with self.subTest(tickets=tickets):
                first, session, reused = self.tls(11100, RDSERVICE, ctx=ctx)
                self.assertEqual(first, response(NOTREADY_DOC))
                self.assertFalse(reused)
                self.assertEqual(session.has_ticket, tickets)
                if not tickets:
                    self.assertTrue(session.id)
                # Resumed on the other port and on the other loopback as well: one server state.
                for port, host in ((11100, "127.0.0.1"), (11200, "127.0.0.1"), (11200, "::1")):
                    again, _, reused = self.tls(port, RDSERVICE, host=host, ctx=ctx, session=session)
                    self.assertTrue(reused, (port, host))
                    self.assertEqual(again, response(NOTREADY_DOC))

    def test_tls_1_3_with_the_newer_library_line_and_its_resumption(self):
        # TLS 1.3 where the service's TLS library has it (the 3.x line), else 1.2, for a client
        # that offers both; a TLS 1.3 session resumes from the ticket the server sent.
        expected = "TLSv1.3" if mbedtls_version()[0] >= 3 else "TLSv1.2"
        ctx = tls_context()

        def connect(session=None):
            s = self.svc.ns.connect(11100)
            with ctx.wrap_socket(s, server_hostname="localhost", session=session) as t:
                t.sendall(RDSERVICE)
                answer = read_all(t)
                return answer, t.version(), t.session, t.session_reused

        answer, version, session, reused = connect()
        self.assertEqual((answer, version, reused), (response(NOTREADY_DOC), expected, False))
        self.assertTrue(session.has_ticket)
        answer, version, _, reused = connect(session)
        self.assertEqual((answer, version, reused), (response(NOTREADY_DOC), expected, True))
        # curl negotiates the same.
        out = subprocess.run(["nsenter", "--net=/proc/%d/ns/net" % self.svc.proc.pid, "curl", "-sS", "-v",
                              "-o", "/dev/null", "--cacert", CA_FILE, "--max-time", str(GUARD_SECONDS),
                              "-X", "RDSERVICE", "https://127.0.0.1:11100/"],
                             capture_output=True, text=True, timeout=GUARD_SECONDS)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertRegex(out.stderr, r"SSL connection using %s\b" % expected)

    def test_tls_1_2_key_exchange_takes_the_cheaper_group_of_the_library_line(self):
        # A TLS 1.2 server picks the group; this one takes the one its library computes fastest
        # among those the client offers: X25519 on the 2.x line, P-256 on 3.x (the order of the
        # client's list does not matter), and still the one a client offers alone.
        cheaper = "P-256" if mbedtls_version()[0] >= 3 else "X25519"
        for groups, expected in (("X25519:P-256:P-384", cheaper), ("P-384:P-256:X25519", cheaper),
                                 ("P-256:P-384", "P-256"), ("X25519:P-256", cheaper)):
            with self.subTest(groups=groups):
                out = subprocess.run(["nsenter", "--net=/proc/%d/ns/net" % self.svc.proc.pid, "openssl", "s_client",
                                      "-connect", "127.0.0.1:11100", "-tls1_2", "-groups", groups,
                                      "-CAfile", CA_FILE, "-verify_return_error", "-brief"],
                                     input="", capture_output=True, text=True, timeout=GUARD_SECONDS)
                self.assertEqual(out.returncode, 0, out.stderr)
                # OpenSSL names P-256 by its ASN.1 name in some versions.
                name = "(P-256|prime256v1)" if expected == "P-256" else expected
                self.assertRegex(out.stderr, r"(Peer|Server) Temp Key: (ECDH, )?%s\b" % name)

    def test_tls_before_1_2_is_refused(self):
        def client(maximum):
            ctx = tls_context()
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")  # let this client offer the old protocols at all
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            ctx.maximum_version = maximum
            return ctx
        # The same client reaches the service once it may speak TLS 1.2.
        self.assertEqual(self.tls(11100, RDSERVICE, ctx=client(ssl.TLSVersion.TLSv1_2))[0], response(NOTREADY_DOC))
        for maximum in (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1):
            with self.subTest(maximum=maximum):
                with self.assertRaises(ssl.SSLError):
                    self.tls(11100, RDSERVICE, ctx=client(maximum))
        self.assertIn("[TLS] handshake failed: ", self.svc.stderr())

    @staticmethod
    def still_open(sock):
        """True while the server has neither closed nor answered the connection."""
        sock.setblocking(False)
        try:
            sock.recv(1)
            return False
        except BlockingIOError:
            return True
        finally:
            sock.setblocking(True)

    def while_held(self, attempt):
        """Runs attempt() until it reports that its held connections were all still open when it
        finished. The server drops a stalled client after a few seconds; on a loaded machine the
        checks may take longer than that, and then the attempt proves nothing and is repeated."""
        for _ in range(ATTEMPTS):
            if attempt():
                return
        self.fail("the held connections never outlived the checks in %d attempts" % ATTEMPTS)

    def test_rdservice_answered_while_clients_stall(self):
        def attempt():
            stalled_plain = self.svc.ns.connect(11100)
            stalled_plain.sendall(b"CAPTURE /rd/capture HTTP/1.1\r\n")
            stalled_tls = self.svc.ns.connect(11200)
            stalled_tls.sendall(b"\x16\x03\x01")
            with stalled_plain, stalled_tls:
                for port in PORTS:
                    self.assertEqual(self.plain(port, RDSERVICE), response(NOTREADY_DOC))
                    self.assertEqual(self.tls(port, RDSERVICE), response(NOTREADY_DOC))
                # The answers came while both stalled clients still held their workers.
                held = self.still_open(stalled_plain) and self.still_open(stalled_tls)
                # Each stalled client is dropped at its deadline without an answer.
                self.assertEqual(read_all(stalled_plain), b"")
                self.assertEqual(read_all(stalled_tls), b"")
            return held
        self.while_held(attempt)

    def test_connection_beyond_the_cap_gets_the_empty_answer(self):
        """With 256 connections open, the next one gets the empty busy answer, inside TLS for a
        TLS client; once they are gone, clients are served again."""
        cap = 256

        def attempt():
            # The held connections and the first refused one share a listener, so the refused
            # one is taken after all of them.
            held = []
            try:
                for _ in range(cap):
                    s = self.svc.ns.connect(11100)
                    s.sendall(b"RDSERVICE / HTTP/1.1\r\n")  # a head that never completes
                    held.append(s)
                refused = self.plain(11100, RDSERVICE)
                refused_tls = self.tls(11200, RDSERVICE)
                refused_v6 = self.tls(11100, RDSERVICE, host="::1")
                if not all(self.still_open(s) for s in held):
                    return False  # a held connection reached its deadline first: try again
                self.assertEqual(refused, response(""))
                self.assertEqual(refused_tls, response(""))
                self.assertEqual(refused_v6, response(""))
                return True
            finally:
                for s in held:
                    s.close()
        self.while_held(attempt)
        self.assertEqual(self.plain(11100, RDSERVICE), response(NOTREADY_DOC))
        self.assertEqual(self.tls(11200, RDSERVICE), response(NOTREADY_DOC))

    def test_stalled_clients_do_not_block_the_next(self):
        stalled = []
        for port, data in ((11100, b""), (11200, b"RDSERVICE / HTTP/1.1\r\n"), (11100, b"\x16\x03\x01\x00"),
                           (11200, b"CAPTURE")):
            s = self.svc.ns.connect(port)
            if data:
                s.sendall(data)
            stalled.append(s)
        # A TLS client that finishes the handshake and then sends nothing.
        quiet = tls_context().wrap_socket(self.svc.ns.connect(11200), server_hostname="localhost")
        for s in stalled:
            self.assertEqual(read_all(s), b"")
            s.close()
        self.assertEqual(read_all(quiet), b"")
        quiet.close()
        self.assertEqual(self.tls(11100, RDSERVICE), response(NOTREADY_DOC))
        self.assertEqual(self.plain(11200, RDSERVICE), response(NOTREADY_DOC))

    def test_peer_that_closes_at_once_gets_nothing_and_service_goes_on(self):
        for port in PORTS:
            s = self.svc.ns.connect(port)
            s.close()
        s = self.svc.ns.connect(11100)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.sendall(b"RDSERVICE / HTTP/1.1\r\n")
        s.close()  # reset
        self.assertEqual(self.plain(11100, RDSERVICE), response(NOTREADY_DOC))
        self.assertIsNone(self.svc.proc.poll())


if __name__ == "__main__":
    unittest.main()
