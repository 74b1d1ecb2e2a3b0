"""The integrators' examples (examples/) against the real service with the scanner and server
twins: each family finds the service, reads DEVICEINFO and captures, over http and over https
with this machine's local CA, and refuses https when it is given the wrong trust. Java and C#
are compiled into the build tree. One service serves the whole table; everything runs in this
test's own network namespace."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import test_e2e_capture as e2e  # its fixture class, by module: no test of it is loaded here
from capture_support import PidData
from sim.harness import enter_private_network

BUILD_DIR = os.environ.get("VELM_BINARY_DIR", "")
SOURCE_DIR = os.environ.get("VELM_SOURCE_DIR", "")
SERVICE = os.path.join(BUILD_DIR, "velm_rd_service_dev")
EXAMPLES = os.path.join(SOURCE_DIR, "examples")
OUT = os.path.join(BUILD_DIR, "examples")
RUN_SECONDS = 120  # failure guard for one example run
# The examples' own PidOptions (the demo's and the test page's).
PID_OPTIONS = ('<PidOptions ver="1.0"><Opts fCount="1" fType="2" iCount="0" pCount="0" format="0" '
               'pidVer="2.0" timeout="10000" posh="UNKNOWN" env="P" /></PidOptions>')
TOOLS = ["node", "java", "javac", "mono", "mcs", "curl", "bash"]


def setUpModule():
    if not os.path.exists(SERVICE):
        raise unittest.SkipTest("service not built: " + SERVICE)
    # The toolchains are installed by scripts/install-deps.sh: one missing is a failure here.
    missing = [t for t in TOOLS if shutil.which(t, path="/usr/bin:/bin") is None]
    if missing:
        raise AssertionError("missing toolchains (scripts/install-deps.sh installs them): %s" % missing)
    compile_examples()
    enter_private_network()


def compile_examples():
    for sub in ("java", "csharp"):
        os.makedirs(os.path.join(OUT, sub), exist_ok=True)
    steps = [
        ["javac", "-Xlint:all", "-Werror", "-d", os.path.join(OUT, "java"),
         os.path.join(EXAMPLES, "java", "RdClient.java")],
        ["mcs", "-warnaserror", "-r:System.Net.Http.dll", "-out:" + os.path.join(OUT, "csharp", "RdClient.exe"),
         os.path.join(EXAMPLES, "csharp", "RdClient.cs")],
    ]
    for argv in steps:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=RUN_SECONDS,
                           env={"PATH": "/usr/bin:/bin", "HOME": OUT})
        if r.returncode != 0:
            raise AssertionError("%s failed:\n%s%s" % (argv[0], r.stdout, r.stderr))


def family_argv(family, scheme, trust):
    """The command line of one example; trust is the CA (or pinned certificate) file."""
    return {
        "node-fetch": ["node", os.path.join(EXAMPLES, "node", "rd-client.mjs"), scheme, "fetch"],
        "node-module": ["node", os.path.join(EXAMPLES, "node", "rd-client.mjs"), scheme, "module", trust],
        "java": ["java", "-cp", os.path.join(OUT, "java"), "RdClient", scheme, trust],
        "python": ["/usr/bin/python3", os.path.join(EXAMPLES, "python", "rd_client.py"), scheme, trust],
        "csharp-pin": ["mono", os.path.join(OUT, "csharp", "RdClient.exe"), scheme, "pin", trust],
        "csharp-ca": ["mono", os.path.join(OUT, "csharp", "RdClient.exe"), scheme, "ca", trust],
        "csharp-system": ["mono", os.path.join(OUT, "csharp", "RdClient.exe"), scheme, "system", trust],
        "curl": ["bash", os.path.join(EXAMPLES, "curl", "rd-client.sh"), scheme, trust],
    }[family]


class Run:
    """One example run in a clean environment with a home of its own; `first` runs before it in
    the same environment (setting up that home)."""

    def __init__(self, argv, extra_env, first=None):
        self.home = tempfile.mkdtemp(prefix="example-home-", dir=BUILD_DIR or None)
        env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "LANG": "C.UTF-8"}
        env.update(extra_env)
        try:
            if first:
                subprocess.run(first, check=True, capture_output=True, timeout=RUN_SECONDS, env=env)
            r = subprocess.run(argv, capture_output=True, text=True, timeout=RUN_SECONDS, env=env)
        finally:
            shutil.rmtree(self.home, ignore_errors=True)
        self.code, self.out, self.err = r.returncode, r.stdout, r.stderr
        self.services = dict(re.findall(r"^RDSERVICE (\S+) (\S+)$", self.out, re.M))
        m = re.search(r'^DEVICEINFO mi="([^"]*)" srno="([^"]*)" error="([^"]*)"$', self.out, re.M)
        self.info = m.groups() if m else None
        m = re.search(r'^CAPTURE errCode=(\S+) errInfo="([^"]*)" Data=(\d+)$', self.out, re.M)
        self.capture = (m.group(1), m.group(2), int(m.group(3))) if m else None

    def __str__(self):
        return "exit %s\nstdout:\n%s\nstderr:\n%s" % (self.code, self.out, self.err[-3000:])


class ExamplesAgainstTheTwins(e2e.ServiceWithScanner):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ca = os.path.join(cls.tb.install_dir, "velm_localhost_ca.crt")
        cls.cert = os.path.join(cls.tb.install_dir, "localhost.cer")
        # A CA and a certificate of another installation: trusting them must not reach this one.
        cls.other = tempfile.mkdtemp(prefix="other-ca-", dir=BUILD_DIR or None)
        cls.other_ca = os.path.join(cls.other, "ca.crt")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", os.path.join(cls.other, "ca.key"), "-out", cls.other_ca,
                        "-days", "30", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.other, ignore_errors=True)
        super().tearDownClass()

    def reference_data_length(self):
        """The Data length of a capture with the examples' PidOptions, asked by this test."""
        r = self.tb.rd("CAPTURE", "/rd/capture", PID_OPTIONS)
        pd = PidData(r.text)
        self.assertEqual(pd.resp["errCode"], "0", r.text[:400])
        return len(pd.data)

    def test_every_family_captures_over_http_and_https(self):
        expected_length = self.reference_data_length()
        node_ca = {"NODE_EXTRA_CA_CERTS": self.ca}
        cases = [
            # family, scheme, trust file, extra environment
            ("node-fetch", "http", None, {}),
            ("node-fetch", "https", None, node_ca),
            ("node-module", "http", self.ca, {}),
            ("node-module", "https", self.ca, {}),
            ("java", "http", self.ca, {}),
            ("java", "https", self.ca, {}),
            ("python", "http", self.ca, {}),
            ("python", "https", self.ca, {}),
            ("csharp-pin", "http", self.cert, {}),
            ("csharp-pin", "https", self.cert, {}),
            ("curl", "http", self.ca, {}),
            ("curl", "https", self.ca, {}),
        ]
        for family, scheme, trust, env in cases:
            with self.subTest(family=family, scheme=scheme):
                captures = len(self.twin.pids)
                run = Run(family_argv(family, scheme, trust), env)
                self.assertEqual(run.code, 0, run)
                self.assertEqual(run.services, {"%s://127.0.0.1:11100" % scheme: "READY",
                                                "%s://127.0.0.1:11200" % scheme: "READY"}, run)
                self.assertEqual(run.info, ("TR460U L1", e2e.SERIAL, ""), run)
                self.assertEqual(run.capture, ("0", "", expected_length), run)
                # One real capture on the scanner per run.
                self.assertEqual(len(self.twin.pids), captures + 1, run)

    def test_https_without_the_right_trust_finds_nothing(self):
        mono_trusts_ca = ["cert-sync", "--user", self.ca]  # the CA in Mono's own trust store
        cases = [
            # family, trust file, extra environment, set-up, why it fails (stderr)
            ("node-fetch", None, {}, None, "UNABLE_TO_VERIFY_LEAF_SIGNATURE"),
            ("node-fetch", None, {"NODE_EXTRA_CA_CERTS": self.other_ca}, None, "UNABLE_TO_VERIFY_LEAF_SIGNATURE"),
            ("node-module", self.other_ca, {}, None, "UNABLE_TO_VERIFY_LEAF_SIGNATURE"),
            ("java", self.other_ca, {}, None, "PKIX path building failed"),
            ("python", self.other_ca, {}, None, "CERTIFICATE_VERIFY_FAILED"),
            ("csharp-pin", self.other_ca, {}, None, "CERTIFICATE_VERIFY_FAILED"),
            ("curl", self.other_ca, {}, None, "no ready RD service found"),
            # Mono with the right CA: its chain builder cannot read the CA's EC key (OID
            # id-ecPublicKey), and with the CA in Mono's own store its TLS stack refuses the
            # CA's IP name constraint. Pinning (the table above) is what works.
            ("csharp-ca", self.ca, {}, None, "'1.2.840.10045.2.1'"),
            ("csharp-system", self.ca, {}, mono_trusts_ca, "UNSUPPORTED_CONSTRAINT_TYPE"),
        ]
        for family, trust, env, first, why in cases:
            with self.subTest(family=family, trust=trust, env=env):
                captures = len(self.twin.pids)
                run = Run(family_argv(family, "https", trust), env, first)
                self.assertEqual(run.code, 2, run)
                self.assertEqual(run.services, {}, run)
                self.assertIsNone(run.capture, run)
                self.assertIn(why, run.err, run)
                self.assertEqual(len(self.twin.pids), captures, run)


if __name__ == "__main__":
    unittest.main()
