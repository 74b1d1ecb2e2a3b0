"""End to end: the self-update of the real dev service against the management-server twin's
release endpoints, with releases built from this build by sim/release; and start-up against a
management server that never answers or refuses connections."""
import os
import re
import signal
import subprocess
import time
import unittest

from capture_support import pid_options, stop_cleanly, wait_until_plugin_done
from sim.harness import Testbed, enter_private_network
from sim.harness.testbed import SERVER_PORT
from sim.release import build_release, make_archive
from sim.server.releases import ReleaseShelf
from sim.server.silent import SilentServer

BUILD_DIR = os.environ.get("VELM_BINARY_DIR", "")
SERVICE = os.path.join(BUILD_DIR, "velm_rd_service_dev")
CLIENT = os.path.join(BUILD_DIR, "velm-support")
SUPPORT_PORT = 11189
RESTARTING = r"^Notification: Restarting RD Service after update$"
# Names of the installation's own state that a release never replaces.
INSTALLATION_STATE = {"config_data", "last_log_date.dat", "velmforce.lck", "velm_client.txt", "Logs", "Firmware",
                      "uidai_stage_l1.cer", "uidai_prod_l1.cer", "uidai_preprod_l1.cer", "localhost.cer",
                      "localhost_legacy.key", "velm_localhost_ca.crt"}
INSTALLED_1_3 = ("LAST_CHK:20250101000000\nMAJOR_VER:1\nMINOR_VER:3\nCHECKSUM:old\nFILENAME:old_1.3.tar.gz\n"
                 "DOWNLOADING_STAT:N\nCHUNK_POS:0\nTIME_LAPSE:1\nBACKUP_FNAME:\nNEW_FSIZE:1\n")
# A start-up that waits for a silent server the way it used to (15 s per exchange) overruns this.
STARTUP_GUARD = 20

_releases = {}


def setUpModule():
    for path in (SERVICE, CLIENT, os.path.join(BUILD_DIR, "velm_rd_service")):
        if not os.path.exists(path):
            raise unittest.SkipTest("not built: " + path)
    enter_private_network()


def release(major, minor):
    """A release of this build (made once per version)."""
    if (major, minor) not in _releases:
        _releases[(major, minor)] = build_release(BUILD_DIR, major, minor, extra={"notes.txt": "%d.%d" % (major, minor)})
    return _releases[(major, minor)]


def support(*args, timeout=120):
    r = subprocess.run([CLIENT, "--timeout", str(timeout)] + list(args), capture_output=True, text=True,
                       timeout=timeout + 30)
    return r.returncode, r.stdout.splitlines(), r.stderr


def snapshot(root):
    """Relative path -> bytes of every file below root, the logs left out."""
    out = {}
    for dirpath, dirnames, files in os.walk(root):
        dirnames[:] = [d for d in dirnames if d != "Logs"]
        for name in files:
            path = os.path.join(dirpath, name)
            if os.path.islink(path):
                out[os.path.relpath(path, root)] = "-> " + os.readlink(path)
                continue
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = f.read()
    return out


def client_record(install_dir):
    with open(os.path.join(install_dir, "velm_client.txt")) as f:
        lines = f.read().split("\n")
    assert lines[-1] == "", lines
    return dict(l.split(":", 1) for l in lines[:-1])


class Base(unittest.TestCase):
    def setUp(self):
        self.tb = Testbed(BUILD_DIR)
        self.addCleanup(self.tb.close)

    def start(self, **kw):
        self.tb.start_service(**kw)
        self.addCleanup(self.check_clean_stop)

    def check_clean_stop(self):
        stop_cleanly(self.tb)


class SelfUpdate(Base):

    def setUp(self):
        super().setUp()
        self.server = self.tb.start_server()
        self.shelf = ReleaseShelf(self.server)

    def test_newer_release_is_applied_at_startup_while_the_service_serves(self):
        rel = release(1, 4)
        self.shelf.publish(rel)
        self.shelf.hold_archive()
        twin = self.tb.plug(serial="VT0000888001")
        self.start()
        self.tb.wait_for_port(timeout=STARTUP_GUARD)
        # The download waits on the server; meanwhile the service serves captures.
        self.assertTrue(self.shelf.archive_requested.wait(60))
        wait_until_plugin_done(self.tb)
        r = self.tb.rd("CAPTURE", "/rd/capture", pid_options())
        self.assertIn('errCode="0"', r.text)
        self.assertEqual(self.tb.status(), "READY")
        install = self.tb.install_dir
        self.assertFalse(os.path.exists(os.path.join(install, "velm_rd_service")))
        self.assertFalse(os.path.exists(os.path.join(install, "velmforce.lck")))
        self.assertGreater(len(twin.pids), 0)

        self.shelf.release_archive()
        self.tb.service.wait_for_line(RESTARTING, timeout=120)
        self.tb.wait_for(lambda: os.path.exists(os.path.join(install, "velmforce.lck")), what="restart marker")
        for name, data in rel.files.items():
            with open(os.path.join(install, name), "rb") as f:
                self.assertEqual(f.read(), data, name)
        self.assertTrue(os.access(os.path.join(install, "velm_rd_service"), os.X_OK))
        with open(os.path.join(install, "velmforce.lck")) as f:
            self.assertEqual(f.read(), "11100")
        record = client_record(install)
        self.assertEqual(list(record), ["LAST_CHK", "MAJOR_VER", "MINOR_VER", "CHECKSUM", "FILENAME",
                                        "DOWNLOADING_STAT", "CHUNK_POS", "TIME_LAPSE", "BACKUP_FNAME", "NEW_FSIZE"])
        self.assertEqual((record["MAJOR_VER"], record["MINOR_VER"]), ("1", "4"))
        self.assertEqual(record["CHECKSUM"], rel.sha256)
        self.assertEqual(record["FILENAME"], rel.name)
        self.assertEqual(record["NEW_FSIZE"], str(len(rel.data)))
        self.assertEqual(record["DOWNLOADING_STAT"], "N")
        backups = [n for n in os.listdir(install) if n.startswith("VELM_L1_RD_Service_")]
        self.assertEqual(len(backups), 1, backups)
        self.assertEqual(record["BACKUP_FNAME"], os.path.join(self.tb_install_path(), backups[0]))
        # The service still answers, and the same release is not installed twice.
        self.assertEqual(self.tb.status(), "READY")
        before = snapshot(install)
        rc, lines, _ = support("CHECK_RD_UPDATE")
        self.assertEqual((rc, lines), (0, ["Checking RD Service update.", "ERR:RD update is not required."]))
        self.assertEqual(snapshot(install), before)

    def tb_install_path(self):
        """The installation directory as the service sees it (the testbed binds its copy over the
        build's dev root)."""
        return os.path.join(BUILD_DIR, "devroot", "opt", "VELM_L1_RD_Service")

    def test_refused_and_broken_releases_leave_everything_as_it_was(self):
        self.start()
        self.tb.wait_for_port(timeout=STARTUP_GUARD)
        self.tb.wait_for_port(SUPPORT_PORT)
        install = self.tb.install_dir
        download_failed = ["Checking RD Service update.", "Downloading RD Service update patch.",
                           "ERR:Can't download update file from server."]
        refused = ["Checking RD Service update.", "Downloading RD Service update patch.",
                   "ERR:RD update patch refused: it would write outside the installation directory or can't be read."]
        badly_signed = ["Checking RD Service update.", "Downloading RD Service update patch.",
                        "ERR:RD update patch refused: its signature does not verify."]
        # The configuration store (written by a proxy setting) and the local CA are there to be
        # protected.
        self.assertEqual(support("SET_PROXY,FALSE,127.0.0.1,3128")[:2], (0, ["SUCCESS"]))
        for name in ("config_data", "velm_localhost_ca.crt"):
            self.assertTrue(os.path.isfile(os.path.join(install, name)), name)
        config_mode = os.stat(os.path.join(install, "config_data")).st_mode & 0o7777
        rows = [
            ("corrupt archive", lambda: self.shelf.publish(release(1, 5), "corrupt_archive"), download_failed),
            ("checksum mismatch", lambda: self.shelf.publish(release(1, 5), "checksum_mismatch"), download_failed),
            ("archive missing", lambda: self.shelf.publish(release(1, 5), "missing_archive"), download_failed),
            ("entry ../x", lambda: self.shelf.publish_bytes(1, 5, "evil_1.5.tar.gz", make_archive(
                [{"name": "velm_rd_service", "data": "evil"}, {"name": "../x", "data": "evil"}])), refused),
            ("link entry L -> . with the configuration and CA below it", lambda: self.shelf.publish_bytes(
                1, 5, "link_1.5.tar.gz", make_archive(
                    [{"name": "velm_rd_service", "data": "new"}, {"name": "L", "symlink": "."},
                     {"name": "L/config_data", "data": "evil settings"},
                     {"name": "L/velm_localhost_ca.crt", "data": "evil CA"}])), refused),
            ("hard link entry", lambda: self.shelf.publish_bytes(1, 5, "hard_1.5.tar.gz", make_archive(
                [{"name": "velm_rd_service", "data": "new"}, {"name": "ca", "hardlink": "velm_localhost_ca.crt"}])),
             refused),
            ("wrongly signed", lambda: self.shelf.publish(release(1, 5), signature="wrong"), badly_signed),
            ("signature that is not one", lambda: self.shelf.publish(release(1, 5), signature="garbage"),
             badly_signed),
            ("version not a number", lambda: self.shelf.publish(release(1, 5), "non_numeric_version"),
             ["Checking RD Service update.", "ERR:RD update version on server is not a number."]),
            ("key file without FILESIZE", lambda: self.shelf.publish(release(1, 5), "incomplete"),
             ["Checking RD Service update.",
              "ERR:RD update is not hosted on server or can't check status due to network issue."]),
        ]
        installed = INSTALLED_1_3
        for what, publish, lines in rows:
            with self.subTest(what):
                with open(os.path.join(install, "velm_client.txt"), "w") as f:
                    f.write(installed)
                publish()
                before = snapshot(install)
                rc, got, err = support("CHECK_RD_UPDATE")
                self.assertEqual((rc, got), (1, lines), err)
                # Only the record of a started download changes: DOWNLOADING_STAT reads Y.
                if lines is download_failed or lines is refused or lines is badly_signed:
                    before["velm_client.txt"] = installed.replace("DOWNLOADING_STAT:N\n", "").encode() + \
                        b"DOWNLOADING_STAT:Y\n"
                self.assertEqual(snapshot(install), before)
                self.assertFalse(os.path.exists(os.path.join(os.path.dirname(install), "x")))
                self.assertEqual(os.stat(os.path.join(install, "config_data")).st_mode & 0o7777, config_mode)
                self.assertFalse(os.path.exists(os.path.join(install, "L")))
        self.assertEqual(self.tb.status(), "NOTREADY")  # still serving (no scanner)

    def test_version_that_is_not_a_number_does_not_stop_the_start(self):
        self.shelf.publish(release(1, 6), "non_numeric_version")
        self.start()
        self.tb.wait_for_port(timeout=STARTUP_GUARD)
        self.tb.service.wait_for_line(r"^Notification: ERR:RD update version on server is not a number\.$")
        self.assertEqual(self.tb.status(), "NOTREADY")
        self.assertIn("ERROR: RD update version on server is not a number.", self.tb.log_text())
        self.assertFalse(os.path.exists(os.path.join(self.tb.install_dir, "velmforce.lck")))


class PowerCut(Base):
    """The whole process tree of the service frozen and killed at several moments between
    "Backing up existing executables." and the restart marker, then started again: each time
    the installation is wholly old or wholly new, its record agrees, and the service answers."""

    # When the cut comes: a notification seen, or a file of the installation appearing, then
    # so many seconds.
    MOMENTS = [("notice", "Backing up existing executables.", 0.0),
               ("notice", "Extracting RD Service update patch.", 0.0),
               ("file", ".release-staging", 0.0),
               ("notice", "Extracting RD Service update patch.", 0.15),
               ("file", ".release-journal", 0.0),
               ("file", ".release-journal", 0.005),
               ("notice", "Restarting RD Service after update", 0.0)]
    # What the start-up logs after a cut.
    RECOVERY = {"finished": "Finished the RD Service update that was interrupted.",
                "discarded": "Discarded the RD Service update that was interrupted"}

    def setUp(self):
        super().setUp()
        self.server = self.tb.start_server()
        self.shelf = ReleaseShelf(self.server)
        self.addCleanup(self.tb.stop_service)

    def release_files(self, rel):
        return sorted(n for n in rel.files if n.split("/")[0] not in INSTALLATION_STATE)

    def cut(self):
        """SIGSTOP to the service's whole process group, then SIGKILL: nothing runs in between."""
        pgid = self.tb.service.proc.pid
        os.killpg(pgid, signal.SIGSTOP)
        os.killpg(pgid, signal.SIGKILL)
        self.tb.service.proc.wait(10)
        self.tb.stop_service()

    def wait_for_file(self, path, timeout=120):
        """Returns as soon as path exists (polled every half millisecond)."""
        deadline = time.monotonic() + timeout
        while not os.path.lexists(path):
            if time.monotonic() > deadline:
                self.fail("%s did not appear:\n%s" % (path, self.tb.service.output()[-3000:]))
            time.sleep(0.0005)

    def test_cut_at_several_moments_leaves_all_old_or_all_new(self):
        # Enough data that staging and renaming take a while: 48 files of 256 KiB.
        blobs = {"data/blob%02d.bin" % i: os.urandom(256 * 1024) for i in range(48)}
        rel = build_release(BUILD_DIR, 2, 0, extra=blobs)
        install = self.tb.install_dir
        names = self.release_files(rel)
        self.assertIn("velm_rd_service", names)
        outcomes = []
        seen = {}
        for kind, what, delay in self.MOMENTS:
            with self.subTest(moment=(what, delay)):
                # The installation of release 1.3, as it was.
                for name in names:
                    path = os.path.join(install, name)
                    if os.path.exists(path):
                        os.unlink(path)
                with open(os.path.join(install, "velm_client.txt"), "w") as f:
                    f.write(INSTALLED_1_3)
                old = snapshot(install)

                self.shelf.publish(rel, signature="signed")
                self.tb.start_service()
                if kind == "notice":
                    self.tb.service.wait_for_line("^Notification: " + re.escape(what) + "$", timeout=120)
                else:
                    self.wait_for_file(os.path.join(install, what))
                time.sleep(delay)
                self.cut()

                # Started again, with nothing published: the start-up finishes or discards what the
                # cut left, and no update follows.
                self.shelf.withdraw()
                service = self.tb.start_service()
                self.tb.wait_for_port(timeout=STARTUP_GUARD)
                self.assertIn(self.tb.status(), ("NOTREADY", "READY"))
                now = snapshot(install)
                all_new = all(now.get(n) == rel.files[n] for n in names)
                all_old = all(now.get(n) == old.get(n) for n in names)
                self.assertTrue(all_new or all_old, "a mix of old and new files after a cut at %s + %.3f s"
                                % (what, delay))
                record = client_record(install)
                self.assertEqual((record["MAJOR_VER"], record["MINOR_VER"]), ("2", "0") if all_new else ("1", "3"))
                for left in (".release-journal", ".release-staging"):
                    self.assertFalse(os.path.exists(os.path.join(install, left)), left)
                self.assertTrue(os.access(os.path.join(install, "velm_rd_service"), os.X_OK) or all_old)
                log = self.tb.log_text()
                counts = {w: log.count(line) for w, line in self.RECOVERY.items()}
                outcomes.append(("new" if all_new else "old", [w for w in counts if counts[w] > seen.get(w, 0)]))
                seen = counts
                if what in (".release-journal", "Restarting RD Service after update"):
                    # Once the journal is there the release is installed, cut or not; the restart
                    # notification comes after the whole transaction.
                    self.assertTrue(all_new, what)
                    self.assertIn("RD update patch signature verified.", log)
                self.tb.stop_service()
                self.assertIsNotNone(service.proc.returncode)
        print("power cut outcomes:", outcomes)


class StartupWithoutAnAnsweringServer(Base):
    """The network never holds start-up: the local server is up within a few seconds whatever
    the management server does (bench/startup_latency measures how soon)."""

    def test_server_that_never_answers(self):
        silent = SilentServer(SERVER_PORT)
        self.addCleanup(silent.close)
        self.start()
        self.tb.wait_for_port(timeout=STARTUP_GUARD)
        self.assertEqual(self.tb.status(), "NOTREADY")
        self.assertTrue(silent.accepted.is_set())
        self.tb.service.wait_for_line(r"^Notification: ERR:RD update is not hosted on server")
        self.assertIn("Management server communication error", self.tb.log_text())
        self.assertEqual(self.tb.recorded("date"), [])

    def test_server_that_refuses_connections(self):
        self.start()
        self.tb.wait_for_port(timeout=STARTUP_GUARD)
        self.assertEqual(self.tb.status(), "NOTREADY")
        self.tb.service.wait_for_line(r"^Notification: ERR:RD update is not hosted on server")
        self.assertEqual(self.tb.recorded("date"), [])


if __name__ == "__main__":
    unittest.main()
