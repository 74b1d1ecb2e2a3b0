"""The management-server twin's firmware update service: update lists per model and scenario,
package downloads, per-device secrets and refusals, and the control route."""
import base64
import http.client
import io
import json
import unittest
import zipfile

from sim.fwpkg import identity, package
from sim.server import UPDATE_PATH
from test_server_twin import TwinCase, walk


class FirmwareServiceTest(TwinCase):
    def update_list(self):
        status, _, text = self.soap(UPDATE_PATH, "GetUpdateDetailsModel", "<tem:argSrNo>VT1</tem:argSrNo>", "update")
        self.assertEqual(status, 200)
        step, result = walk(text, "GetUpdateDetailsModel")
        self.assertEqual(step, 0)
        return base64.b64decode(result).decode()

    def secret(self, request, device_id, batch, session="NA", lot="NA"):
        inner = ("<tem:argReq>%s</tem:argReq><tem:argSessKey>%s</tem:argSessKey><tem:argSrNo>%s</tem:argSrNo>"
                 "<tem:argLotCode>%s</tem:argLotCode><tem:argBatchCode>%s</tem:argBatchCode>"
                 % (request, session, device_id, lot, batch))
        status, _, text = self.soap(UPDATE_PATH, "GetUpdateEncData", inner, "update")
        self.assertEqual(status, 200)
        step, result = walk(text, "GetUpdateEncData")
        self.assertEqual(step, 0)
        return result

    def test_lists_published_packages_and_serves_them(self):
        self.assertEqual(self.update_list(), "")
        url = self.twin.firmware.publish_package("TR460U L1", 125, from_versions=[123], image_size=3000)
        self.twin.firmware.publish_package("BRX500", 131, image_size=3000, info="Y")
        entries = self.update_list().split("|")
        self.assertEqual(entries, ["VELM100,V1.25,%s,X" % url,
                                   "VELM200,V1.31,%s/firmware/velmbrx500l1_131.zip,Y" % self.twin.origin])
        conn = http.client.HTTPSConnection("127.0.0.1", self.twin.port, context=self.ctx(), timeout=10)
        try:
            conn.request("GET", "/firmware/velmtr460l1_125.zip")
            r = conn.getresponse()
            self.assertEqual(r.status, 200)
            names = sorted(zipfile.ZipFile(io.BytesIO(r.read())).namelist())
        finally:
            conn.close()
        self.assertEqual(names, ["velmtr460l1_125.bin", "velmtr460l1_125.eupk", "velmtr460l1_125.ssrec"])

    def test_scenarios_per_model(self):
        self.twin.firmware.publish_package("TR460U L1", 125, image_size=3000)
        self.twin.firmware.publish_package("BRX500", 125, image_size=3000)
        cases = [
            ("newer", {"version": "1.23"}, "VELM100,V1.24,"),
            ("older", {"version": 123}, "VELM100,V1.22,"),
            ("equal", {"version": "V1.23"}, "VELM100,V1.23,"),
            ("malformed", {}, "VELM100,V2|"),
            ("none", {}, "VELM200,"),
        ]
        for kind, args, start in cases:
            with self.subTest(kind):
                self.twin.firmware.set_scenario("TR460U L1", kind, **args)
                self.assertTrue(self.update_list().startswith(start), self.update_list())
        self.twin.firmware.set_scenario("BRX500", "error", text="Server maintenance")
        self.assertEqual(self.update_list(), "ERR:Server maintenance")
        with self.assertRaises(ValueError):
            self.twin.firmware.set_scenario("TR460U L1", "newer")
        self.twin.set_update_list("VELM100,V9,u,Z")  # a fixed list wins
        self.assertEqual(self.update_list(), "VELM100,V9,u,Z")

    def test_secrets_for_the_asking_device_only(self):
        serial = "VT0000555001"
        normal = self.secret(identity.request_key(serial), serial, "VELM100",
                             identity.session_key(serial), "LOT2026A")
        self.assertEqual(base64.b64decode(normal), identity.device_secret(serial, 256))
        brx = self.secret(identity.request_key(serial), serial, "VELM200")
        self.assertEqual(base64.b64decode(brx), identity.device_secret(serial, 288))
        oem = base64.b64encode(identity.oem_key(serial)).decode()
        update = self.secret(oem, "305419896_" + serial, "HW_ID")
        self.assertEqual(base64.b64decode(update), identity.device_secret(serial, 288))
        cases = [
            ("another device's key", identity.request_key("VT9"), serial, "VELM100", "ERR:Device key does not match"),
            ("update firmware without a serial", oem, "305419896", "HW_ID", "ERR:Invalid device id"),
            ("unknown hardware id", identity.request_key(serial), serial, "VELM300", "ERR:Unknown hardware id"),
        ]
        for name, req, dev, batch, want in cases:
            with self.subTest(name):
                self.assertEqual(self.secret(req, dev, batch), want)
        self.twin.firmware.secret_length(100)
        self.assertEqual(len(base64.b64decode(self.secret(identity.request_key(serial), serial, "VELM100"))), 100)
        self.twin.firmware.refuse_secrets("ERR:Blocked")
        self.assertEqual(self.secret(identity.request_key(serial), serial, "VELM100"), "ERR:Blocked")
        issued = self.twin.firmware.issued()
        self.assertEqual(issued[0], {"device_id": serial, "hardware_id": "VELM100", "serial": serial, "length": 256})
        self.assertEqual(issued[-1]["refusal"], "ERR:Blocked")

    def test_control_route_and_reset(self):
        def post(path, obj):
            conn = http.client.HTTPConnection("127.0.0.1", self.twin.control_port, timeout=10)
            try:
                conn.request("POST", path, json.dumps(obj).encode(), {"Content-Type": "application/json"})
                r = conn.getresponse()
                return r.status, r.read()
            finally:
                conn.close()
        data, _ = package.build_package("BRX500", 140, image_size=3000)
        status, _ = post("/firmware", {"op": "publish_package", "model": "BRX500", "version": 140,
                                       "data_b64": base64.b64encode(data).decode()})
        self.assertEqual(status, 200)
        self.assertTrue(self.update_list().startswith("VELM200,V1.40,"))
        self.assertEqual(post("/firmware", {"op": "nope"})[0], 400)
        self.twin.reset()
        self.assertEqual(self.update_list(), "")


if __name__ == "__main__":
    unittest.main()
