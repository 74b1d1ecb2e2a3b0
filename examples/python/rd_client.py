#!/usr/bin/python3
"""RD API client with requests: discovery, DEVICEINFO, one CAPTURE.

    python3 rd_client.py [http|https] [CA file]

For https, requests verifies the service's certificate against the CA file (by default the one
the service installs); Debian's python3-requests also trusts the system store, where the
service's package installs the same CA.
"""
import sys
import xml.etree.ElementTree as ET

import requests

SCHEME = sys.argv[1] if len(sys.argv) > 1 else "http"
CA_FILE = sys.argv[2] if len(sys.argv) > 2 else "/opt/VELM_L1_RD_Service/velm_localhost_ca.crt"
PORTS = list(range(11100, 11121)) + [11200]
PID_OPTIONS = ('<PidOptions ver="1.0"><Opts fCount="1" fType="2" iCount="0" pCount="0" format="0" '
               'pidVer="2.0" timeout="10000" posh="UNKNOWN" env="P" /></PidOptions>')


def rd(session, method, url, body=None, timeout=5.0):
    headers = {"Content-Type": "text/xml"} if body else {}
    # (connect, read) timeouts; the RD methods are ordinary request methods to requests.
    r = session.request(method, url, data=body, headers=headers, timeout=(2.0, timeout))
    r.raise_for_status()
    return r.text


def main():
    session = requests.Session()
    session.verify = CA_FILE if SCHEME == "https" else True
    services, last_error = [], None
    for port in PORTS:
        base = "%s://127.0.0.1:%d" % (SCHEME, port)
        try:
            root = ET.fromstring(rd(session, "RDSERVICE", base + "/rd"))
        except requests.ConnectionError as e:
            if "refused" not in str(e):
                last_error = e
            continue
        except (requests.RequestException, ET.ParseError) as e:
            last_error = e  # slow, not HTTP, or the empty answer of a busy service
            continue
        if root.tag == "RDService":
            services.append((base, root))
            print("RDSERVICE %s %s" % (base, root.get("status")))
    ready = [(base, root) for base, root in services if root.get("status") == "READY"]
    if not ready:
        print("RD service found, but no scanner is ready" if services
              else "RD service not found (%s)" % last_error, file=sys.stderr)
        return 2
    base, root = ready[0]
    paths = {i.get("id"): i.get("path") for i in root.iter("Interface")}

    info = ET.fromstring(rd(session, "DEVICEINFO", base + paths.get("DEVICEINFO", "/rd/info"), timeout=30))
    params = {p.get("name"): p.get("value") for p in info.iter("Param")}
    print('DEVICEINFO mi="%s" srno="%s" error="%s"' % (info.get("mi"), params.get("srno"), info.get("error")))

    pid = ET.fromstring(rd(session, "CAPTURE", base + paths.get("CAPTURE", "/rd/capture"), PID_OPTIONS,
                           timeout=40))
    resp = pid.find("Resp")
    data = pid.find("Data")
    print('CAPTURE errCode=%s errInfo="%s" Data=%d' % (resp.get("errCode"), resp.get("errInfo"),
                                                       len(data.text or "") if data is not None else 0))
    return 0 if resp.get("errCode") == "0" else 1


if __name__ == "__main__":
    sys.exit(main())
