"""`make demo`'s quiet build (sim/demo.py quiet_build) against a stand-in cmake that plays back
a build's output: one progress line and the compiler's messages reach the user, the build
tool's chatter does not, and a failing build stops the demo with its status."""
import io
import json
import os
import shutil
import sys
import tempfile
import unittest

from sim.demo import quiet_build

BUILD_DIR = os.environ.get("VELM_BINARY_DIR", "")

CHATTER = [
    "gmake[1]: Entering directory '/src/build'",
    "Scanning dependencies of target velm_runtime",
    "Consolidate compiler generated dependencies of target velm_core",
    "[ 12%] Building CXX object src/CMakeFiles/velm_runtime.dir/service/Logger.cpp.o",
    "[ 57%] Linking CXX static library libvelm_core.a",
    "[100%] Built target velm_rd_service_dev",
    "gmake[1]: Leaving directory '/src/build'",
    "-- Configuring done",
]
ERROR = [
    "/src/src/core/CoreCapture.cpp:42:1: error: expected ';' before '}' token",
    "   42 | }",
    "gmake[2]: *** [src/CMakeFiles/velm_core.dir/build.make:76: CoreCapture.cpp.o] Error 1",
]

# The stand-in: records its arguments, prints the lines of its script, exits with its status.
FAKE_CMAKE = """#!/usr/bin/python3
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "calls.jsonl"), "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\\n")
script = json.load(open(os.path.join(here, "script.json")))
step = "configure" if "-S" in sys.argv else "build"
for line in script[step]["lines"]:
    print(line, flush=True)
sys.exit(script[step]["status"])
"""


class TerminalOut(io.StringIO):
    def isatty(self):
        return True


class QuietBuild(unittest.TestCase):

    def setUp(self):
        self.fresh()

    def fresh(self):
        self.dir = tempfile.mkdtemp(prefix="demo-build-", dir=BUILD_DIR or None)
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.cmake = os.path.join(self.dir, "cmake")
        with open(self.cmake, "w") as f:
            f.write(FAKE_CMAKE)
        os.chmod(self.cmake, 0o755)
        self.build_dir = os.path.join(self.dir, "build")
        os.makedirs(self.build_dir)

    def play(self, configured, configure, build, out, cmake_args=""):
        if configured:
            open(os.path.join(self.build_dir, "CMakeCache.txt"), "w").close()
        with open(os.path.join(self.dir, "script.json"), "w") as f:
            json.dump({"configure": {"lines": configure[0], "status": configure[1]},
                       "build": {"lines": build[0], "status": build[1]}}, f)
        rc = quiet_build(self.build_dir, 3, cmake_args, out=out, cmake=self.cmake)
        with open(os.path.join(self.dir, "calls.jsonl")) as f:
            calls = [json.loads(line) for line in f]
        return rc, out.getvalue(), calls

    def test_plain_output(self):
        done = "Built the service in %s.\n"
        failed = "demo: the build failed (exit status 2); the lines above say why\n"
        cases = [
            # configured already, configure (lines, status), build (lines, status), rc, output, steps
            (True, ([], 0), (CHATTER, 0), 0, "Building the service...\n" + done, ["build"]),
            (False, (CHATTER, 0), (CHATTER, 0), 0, "Building the service...\n" + done, ["configure", "build"]),
            (True, ([], 0), (CHATTER[:4] + ERROR + CHATTER[4:5], 2), 2,
             "Building the service...\n" + "\n".join(ERROR) + "\n" + failed, ["build"]),
            (False, (["CMake Error at CMakeLists.txt:3 (find_package):"] + CHATTER[-1:], 2), ([], 0), 2,
             "Building the service...\nCMake Error at CMakeLists.txt:3 (find_package):\n" + failed, ["configure"]),
        ]
        for configured, configure, build, rc, output, steps in cases:
            with self.subTest(configured=configured, rc=rc, steps=steps):
                self.fresh()
                got_rc, got, calls = self.play(configured, configure, build, io.StringIO(), "-DX=1 -DY=2")
                self.assertEqual(got_rc, rc)
                self.assertEqual(got, output.replace("%s", self.build_dir))
                self.assertEqual(["configure" if "-S" in c else "build" for c in calls], steps)
                if "build" in steps:
                    self.assertEqual(calls[-1], ["--build", self.build_dir, "-j", "3"])
                if "configure" in steps:
                    self.assertEqual(calls[0][-3:], ["-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DX=1", "-DY=2"])

    def test_terminal_gets_one_line_rewritten_in_place(self):
        rc, got, _ = self.play(True, ([], 0), (CHATTER[:4] + ERROR[:1] + CHATTER[4:], 0), TerminalOut())
        self.assertEqual(rc, 0)
        lines = got.split("\n")
        # The progress line is rewritten, never repeated on lines of its own; the error line
        # interrupts it and the progress goes on below; at the end it is cleared.
        self.assertEqual(lines[0], "\r\033[KBuilding the service (0%)...\r\033[KBuilding the service (12%)...")
        self.assertEqual(lines[1], ERROR[0])
        self.assertEqual(lines[2], "\r\033[KBuilding the service (57%)...\r\033[KBuilding the service (100%)..."
                         "\r\033[KBuilt the service in " + self.build_dir + ".")
        self.assertEqual(lines[3:], [""])


if __name__ == "__main__":
    unittest.main()
