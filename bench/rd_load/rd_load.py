"""Benchmark driver; runs inside its own network and mount namespace (see run). The service and
nginx are started the way bench/rd_latency starts them."""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "rd_latency"))

from rd_latency import (GUARD, NGINX_PLAIN, NGINX_TLS, SOURCE, build_client, start_nginx,  # noqa: E402
                        start_service, stop)

LEVELS = (16, 64, 256)


def run_client(client, mode, port, clients, requests):
    ca = os.path.join(SOURCE, "install", "velm_localhost_ca.crt")
    done = subprocess.run([client, mode, str(port), str(clients), str(requests), 'status="NOTREADY"', ca],
                          capture_output=True, timeout=GUARD * 60)
    if done.returncode != 0:
        sys.exit("client failed (%s %d): %s" % (mode, port, done.stderr.decode()))
    fields = dict(kv.split("=") for kv in done.stdout.decode().split())
    return {k: int(v) for k, v in fields.items()}


def main():
    build = os.path.abspath(sys.argv[1])
    requests = int(os.environ.get("RD_LOAD_REQUESTS", "200"))
    modes = ["plain", "tls-resumed"] + (["tls-full"] if os.environ.get("RD_LOAD_FULL_TLS") == "1" else [])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    client = build_client(build, os.path.join(HERE, "load_client.cpp"), "rd_load_client")
    tmp = tempfile.mkdtemp(prefix="rd_load.", dir=build)
    service = nginx = None
    try:
        service, port = start_service(build, tmp)
        nginx = start_nginx(tmp)
        ports = {"velm": {"plain": port}, "nginx": {"plain": NGINX_PLAIN}}
        for m in modes[1:]:
            ports["velm"][m] = port
            ports["nginx"][m] = NGINX_TLS
        refused = 0
        worst = {}
        for clients in LEVELS:
            for mode in modes:
                r = {}
                for name in ("velm", "nginx"):
                    run_client(client, mode, ports[name][mode], min(clients, 16), 5)  # warm-up
                    r[name] = run_client(client, mode, ports[name][mode], clients, requests)
                    bad = r[name]["empty"] + r[name]["failed"]
                    print("%-5s %-11s clients=%-3d n=%d refused=%d (empty %d) p50=%.3f ms p99=%.3f ms max=%.3f ms" % (
                        name, mode, clients, r[name]["ok"] + bad, bad, r[name]["empty"], r[name]["p50_us"] / 1000.0,
                        r[name]["p99_us"] / 1000.0, r[name]["max_us"] / 1000.0), flush=True)
                refused += r["velm"]["empty"] + r["velm"]["failed"]
                ratio = r["velm"]["p99_us"] / max(1, r["nginx"]["p99_us"])
                print("      %-11s clients=%-3d p99_ratio=%.2f" % (mode, clients, ratio), flush=True)
                if mode != "tls-full":
                    worst[clients] = max(worst.get(clients, 0.0), ratio)
        print("rd_load refused=%d p99_ratio_64=%.2f p99_ratio_256=%.2f" % (refused, worst[64], worst[256]))
    finally:
        stop(nginx, service)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
