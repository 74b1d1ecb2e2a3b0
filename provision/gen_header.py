#!/usr/bin/python3
"""Turns provision.json (and the files it names) into a C++ header for the service."""
import json
import os
import sys


def c_bytes(hexstr):
    b = bytes.fromhex(hexstr)
    return "{" + ", ".join("0x%02x" % x for x in b) + "}", len(b)


def c_str(text):
    out = []
    for line in text.splitlines(True):
        esc = line.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
        out.append('"%s"' % esc)
    return "\n    ".join(out) if out else '""'


def main():
    root, out = sys.argv[1], sys.argv[2]
    with open(os.path.join(root, "provision", "provision.json")) as f:
        p = json.load(f)

    def read(rel):
        with open(os.path.join(root, rel)) as f:
            return f.read()

    lines = ["// Generated from provision/provision.json; do not edit.", "#pragma once",
             "#include <cstdint>", "", "namespace velm::provision {", ""]
    arr, n = c_bytes(p["config_store_key"])
    lines.append("inline constexpr uint8_t kConfigStoreKey[%d] = %s;" % (n, arr))
    for kind, blocks in p["kdf_constants"].items():
        for blk in ("key", "iv", "aad"):
            arr, n = c_bytes(blocks[blk])
            lines.append("inline constexpr uint8_t kKdf_%s_%s[%d] = %s;" % (kind, blk, n, arr))
    lines.append('inline constexpr const char* kUsbVendorTr460 = "%s";' % p["usb_vendor_id_tr460"].lower())
    lines.append('inline constexpr const char* kUsbVendorBrx500 = "%s";' % p["usb_vendor_id_brx500"].lower())
    # The service's version, which is also the RD service version reported for the TR460U L1;
    # the BRX500 reports its own.
    lines.append('inline constexpr const char* kServiceVersion = "%s";' % p["service_version"])
    lines.append('inline constexpr const char* kRdsVersionBrx500 = "%s";' % p["rds_version_brx500"])
    arr, n = c_bytes(p["firmware_hash_salt"])
    lines.append("inline constexpr uint8_t kFirmwareHashSalt[%d] = %s;" % (n, arr))
    for name, uri in p["namespaces"].items():
        lines.append('inline constexpr const char* kNamespace_%s = "%s";' % (name, uri))
    for prof, vals in p["profiles"].items():
        lines.append('inline constexpr const char* kServerOrigin_%s = "%s";' % (prof, vals["server_origin"]))
        lines.append("inline constexpr const char* kSigningPublicKey_%s =\n    %s;" % (prof, c_str(read(vals["signing_public_key"]))))
    # A test certificate whose key is in sim/keys: the dev profile's only. The production profile
    # takes the maker's certificate as a build input (VELM_BUILTIN_UIDAI_CERT).
    lines.append('inline constexpr const char* kBuiltinUidaiCertificate_dev = "%s";' % read(p["builtin_uidai_certificate"]).strip())
    lines.append('inline constexpr const char* kAdminGroup = "%s";' % p["admin_group"])
    for kind, cap in p["download_caps"].items():
        lines.append("inline constexpr unsigned long long kDownloadCap_%s = %dull;" % (kind, int(cap)))
    for name, value in p["archive_caps"].items():
        camel = "".join(w.capitalize() for w in name.split("_"))
        lines.append("inline constexpr uint64_t kArchiveCap%s = %dULL;" % (camel, int(value)))
    lines.append("inline constexpr bool kReleaseSignatureRequired = %s;" %
                 ("true" if p["release_signature_required"] else "false"))
    lines += ["", "}  // namespace velm::provision", ""]
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(lines))
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
