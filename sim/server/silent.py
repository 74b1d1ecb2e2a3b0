"""A management server that takes connections and never answers them: no TLS handshake, no
bytes, nothing closed until it is stopped. For start-up tests and benchmarks.

    silent = SilentServer(18443)
    ...
    silent.accepted.wait(10)   # someone connected
    silent.close()
"""
import socket
import threading


class SilentServer:
    def __init__(self, port, host="127.0.0.1"):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.accepted = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)
            self.accepted.set()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self._thread.join(10)
        for c in self.held:
            c.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
