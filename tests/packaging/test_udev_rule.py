#!/usr/bin/python3
"""The scanners' udev rule: the checked-in copy is the one rendered from provision/provision.json,
and the rendered rule covers both identities of both vendor ids on the USB device and on its tty."""
import fnmatch
import json
import os
import re
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("VELM_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "packaging"))
import render  # noqa: E402

CHECKED_IN = os.path.join(SOURCE_DIR, "packaging", render.RULES_NAME)
TOKEN = re.compile(r'([A-Z_]+(?:\{[^}]*\})?)(==|!=|\+=|-=|:=|=)"([^"]*)"')


def parse_rules(text):
    """Each rule line as a list of (key, operator, value)."""
    rules = []
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        tokens = TOKEN.findall(line)
        rebuilt = ", ".join('%s%s"%s"' % t for t in tokens)
        assert rebuilt == line, "unparsed text in rule line: %r" % line
        rules.append(tokens)
    return rules


def matches(rule, properties):
    """Whether every match key of the rule holds for a device with the given properties."""
    for key, op, value in rule:
        if op not in ("==", "!="):
            continue
        hit = any(fnmatch.fnmatchcase(properties.get(key, ""), alt) for alt in value.split("|"))
        if hit != (op == "=="):
            return False
    return True


def assignments(rule):
    return {key: value for key, op, value in rule if op in ("=", ":=") and key not in ("LABEL", "GOTO")}


def usb_device(vendor, product):
    return {"ACTION": "add", "SUBSYSTEM": "usb", "ENV{DEVTYPE}": "usb_device",
            "ATTR{idVendor}": vendor, "ATTR{idProduct}": product}


def tty(vendor, product):
    return {"ACTION": "add", "SUBSYSTEM": "tty", "ATTRS{idVendor}": vendor, "ATTRS{idProduct}": product}


class CheckedInCopy(unittest.TestCase):
    def test_checked_in_rule_is_the_rendered_one(self):
        with open(CHECKED_IN, encoding="utf-8") as f:
            checked_in = f.read()
        self.assertEqual(checked_in, render.rendered(),
                         "packaging/%s differs from the rule rendered from provision/provision.json; "
                         "refresh it with: /usr/bin/python3 packaging/render.py packaging" % render.RULES_NAME)


class RenderedRule(unittest.TestCase):
    def rules_for(self, tr460, brx500):
        with open(os.path.join(SOURCE_DIR, "provision", "provision.json"), encoding="utf-8") as f:
            provision = json.load(f)
        provision["usb_vendor_id_tr460"], provision["usb_vendor_id_brx500"] = tr460, brx500
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(provision, f)
        try:
            return parse_rules(render.rendered(provision_path=f.name))
        finally:
            os.unlink(f.name)

    def applied(self, rules, device):
        """The assignments a device receives from the rule lines it matches."""
        out = {}
        for rule in rules:
            if matches(rule, device):
                out.update(assignments(rule))
        return out

    def test_every_identity_of_both_vendors_is_covered(self):
        # Vendor ids as provisioned in upper case still render the lower-case form sysfs shows.
        rules = self.rules_for("1A2B", "3c4d")
        for vendor in ("1a2b", "3c4d"):
            for product in ("8230", "8240"):
                with self.subTest(vendor=vendor, product=product):
                    usb = self.applied(rules, usb_device(vendor, product))
                    self.assertEqual(usb.get("ENV{ID_MM_DEVICE_IGNORE}"), "1")
                    self.assertEqual(usb.get("ENV{BRLTTY_BRAILLE_DRIVER}"), "")
                    self.assertEqual(usb.get("ENV{SYSTEMD_WANTS}"), "")
                    port = self.applied(rules, tty(vendor, product))
                    self.assertEqual(port.get("ENV{ID_MM_DEVICE_IGNORE}"), "1")
                    self.assertEqual(port.get("ENV{ID_MM_PORT_IGNORE}"), "1")
                    self.assertEqual(port.get("ENV{ID_MM_CANDIDATE}"), "0")
                    self.assertEqual(port.get("ENV{BRLTTY_BRAILLE_DRIVER}"), "")
                    self.assertEqual(port.get("ENV{SYSTEMD_WANTS}"), "")
                    self.assertEqual(port.get("MODE"), "0660")
                    self.assertEqual(port.get("GROUP"), "dialout")

    def test_other_devices_are_left_alone(self):
        rules = self.rules_for("1a2b", "3c4d")
        others = [("1a2b", "8231"), ("3c4d", "0001"), ("5a47", "8230"), ("1a2c", "8240")]
        for vendor, product in others:
            with self.subTest(vendor=vendor, product=product):
                self.assertEqual(self.applied(rules, usb_device(vendor, product)), {})
                self.assertEqual(self.applied(rules, tty(vendor, product)), {})

    def test_removal_events_are_skipped(self):
        rules = self.rules_for("1a2b", "3c4d")
        first = rules[0]
        self.assertIn(("ACTION", "==", "remove"), first)
        self.assertIn(("GOTO", "=", "velm_scanner_end"), first)


if __name__ == "__main__":
    unittest.main()
