#!/usr/bin/python3
"""Renders the udev rule for the scanners from the provisioned USB vendor ids.

    /usr/bin/python3 packaging/render.py OUT_DIR

writes OUT_DIR/90-velm-scanner.rules. The package build renders it this way; the rendered copy
checked in beside the template (packaging/90-velm-scanner.rules, refreshed with
`/usr/bin/python3 packaging/render.py packaging`) must equal it, which a test checks.
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
RULES_NAME = "90-velm-scanner.rules"
TEMPLATE = os.path.join(HERE, RULES_NAME + ".in")
PROVISION = os.path.join(HERE, "..", "provision", "provision.json")


def vendor_ids(provision):
    """The scanners' USB vendor ids, lower-case hexadecimal, in provisioning order."""
    return [provision[key].lower() for key in ("usb_vendor_id_tr460", "usb_vendor_id_brx500")]


def render_rules(provision, template_text):
    # sysfs writes ids in lower case; the upper-case forms match what the service itself accepts.
    alternatives = []
    for vid in vendor_ids(provision):
        alternatives += [vid, vid.upper()]
    return template_text.replace("@VENDORS@", "|".join(alternatives))


def rendered(provision_path=PROVISION, template_path=TEMPLATE):
    with open(provision_path, encoding="utf-8") as f:
        provision = json.load(f)
    with open(template_path, encoding="utf-8") as f:
        return render_rules(provision, f.read())


def main(argv):
    if len(argv) != 1:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    os.makedirs(argv[0], exist_ok=True)
    with open(os.path.join(argv[0], RULES_NAME), "w", encoding="utf-8") as f:
        f.write(rendered())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
