// RD API client for Node.js 18 or later: discovery, DEVICEINFO, one CAPTURE.
//
//   node rd-client.mjs [http|https] [fetch|module] [CA file]
//
// Two ways to make the calls, pick the one your application uses:
//  - fetch (built in): takes no CA option. For https, start Node with the local CA added to
//    its trust:  NODE_EXTRA_CA_CERTS=/opt/VELM_L1_RD_Service/velm_localhost_ca.crt node ...
//  - module: the http and https modules, which take the CA as an option (the CA file argument,
//    by default the one the service installs).
import { readFileSync } from "node:fs";
import http from "node:http";
import https from "node:https";

const scheme = process.argv[2] ?? "http";
const client = process.argv[3] ?? "fetch";
const caFile = process.argv[4] ?? "/opt/VELM_L1_RD_Service/velm_localhost_ca.crt";
const PORTS = [...Array(21).keys()].map((i) => 11100 + i).concat(11200);
const PID_OPTIONS = '<PidOptions ver="1.0"><Opts fCount="1" fType="2" iCount="0" pCount="0" format="0" ' +
  'pidVer="2.0" timeout="10000" posh="UNKNOWN" env="P" /></PidOptions>';

async function rdFetch(method, url, body, timeoutMs) {
  const response = await fetch(url, {
    method,
    body,
    headers: body ? { "Content-Type": "text/xml" } : {},
    signal: AbortSignal.timeout(timeoutMs),
  });
  return response.text();
}

const ca = client === "module" && scheme === "https" ? readFileSync(caFile) : undefined;

function rdModule(method, url, body, timeoutMs) {
  return new Promise((resolve, reject) => {
    const request = (scheme === "https" ? https : http).request(url, {
      method,
      ca,
      timeout: timeoutMs,
      headers: body ? { "Content-Type": "text/xml", "Content-Length": Buffer.byteLength(body) } : {},
    }, (response) => {
      let text = "";
      response.setEncoding("utf8");
      response.on("data", (chunk) => { text += chunk; });
      response.on("end", () => resolve(text));
      response.on("error", reject);
    });
    request.on("timeout", () => request.destroy(new Error(`no answer within ${timeoutMs} ms`)));
    request.on("error", reject);
    request.end(body);
  });
}

const rd = client === "module" ? rdModule : rdFetch;
const attr = (xml, name) => (xml.match(new RegExp(`\\b${name}="([^"]*)"`)) ?? [])[1];
const param = (xml, name) => (xml.match(new RegExp(`<Param name="${name}" value="([^"]*)"`)) ?? [])[1];

// Discovery: every port at once; a port without an RDService document is skipped.
let lastError = null;
const found = (await Promise.all(PORTS.map(async (port) => {
  const base = `${scheme}://127.0.0.1:${port}`;
  try {
    const xml = await rd("RDSERVICE", base + "/rd", undefined, 5000);
    return xml.startsWith("<RDService") ? { base, xml, status: attr(xml, "status") } : null;
  } catch (e) {
    // Nothing listening (refused) is the usual case; keep anything else to explain a failure.
    const cause = e.cause ?? e;
    if (cause.code !== "ECONNREFUSED") lastError = cause;
    return null;
  }
}))).filter(Boolean);
for (const s of found) console.log(`RDSERVICE ${s.base} ${s.status}`);
const service = found.find((s) => s.status === "READY");
if (!service) {
  console.error(found.length ? "RD service found, but no scanner is ready"
    : `RD service not found${lastError ? ` (${lastError.code ?? lastError.message})` : ""}`);
  process.exit(2);
}
const path = (id, fallback) => service.xml.match(new RegExp(`id="${id}" path="([^"]*)"`))?.[1] ?? fallback;

const info = await rd("DEVICEINFO", service.base + path("DEVICEINFO", "/rd/info"), undefined, 30000);
console.log(`DEVICEINFO mi="${attr(info, "mi")}" srno="${param(info, "srno")}" error="${attr(info, "error")}"`);

const pid = await rd("CAPTURE", service.base + path("CAPTURE", "/rd/capture"), PID_OPTIONS, 40000);
const data = (pid.match(/<Data[^>]*>([^<]*)<\/Data>/) ?? [, ""])[1];
console.log(`CAPTURE errCode=${attr(pid, "errCode")} errInfo="${attr(pid, "errInfo")}" Data=${data.length}`);
process.exit(attr(pid, "errCode") === "0" ? 0 : 1);
