#!/usr/bin/python3
"""Load test of the agent API against nginx on the same machine.

Starts the built agent and an nginx with the same number of worker threads,
both on 127.0.0.1, drives them with wrk and prints requests per second, p99
latency, the agent/nginx ratio for /healthz and the agent's resident memory
idle and under load. Everything it starts is stopped before it exits.

    /usr/bin/python3 bench/api_bench.py [AGENT_BINARY] [--duration 5] ...
"""
import argparse
import json
import os
import pathlib
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

ROOT = pathlib.Path(__file__).resolve().parents[1]
ISSUER = "control-plane.deployment-platform"
NODE = "bench-node"

NGINX_CONF = """worker_processes {workers};
daemon off;
master_process on;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log warn;
worker_rlimit_nofile 20000;
events {{ worker_connections 16384; }}
http {{
    access_log off;
    client_body_temp_path {tmp}/body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    keepalive_requests 1000000;
    server {{
        listen 127.0.0.1:{port};
        location = /healthz {{ return 200 "OK"; }}
    }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pkcs1_pair():
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    private_pem = key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.TraditionalOpenSSL,
        serialization.NoEncryption(),
    )
    public_pem = key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.PKCS1
    )
    return key, private_pem.decode(), public_pem.decode()


def wait_http(url, want_status=200, timeout=15.0, headers=None):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            req = urllib.request.Request(url, headers=headers or {})
            with urllib.request.urlopen(req, timeout=2) as r:
                if r.status == want_status:
                    return r.read()
                last = r.status
        except urllib.error.HTTPError as e:
            last = e.code
        except OSError as e:
            last = e
        time.sleep(0.1)
    raise RuntimeError(f"{url} did not answer {want_status} in {timeout}s (last: {last})")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def memory_kib(pid):
    """VmRSS, and from smaps_rollup the proportional share (Pss) and the anonymous part."""
    out = {"rss": rss_kib(pid)}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("Pss", "Anonymous"):
                    out[key.lower()] = int(rest.split()[0])
    except OSError:
        pass
    return out


class RssSampler:
    """Peak VmRSS of one process while a load runs, sampled every 50 ms."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            try:
                self.peak = max(self.peak, rss_kib(self.pid))
            except OSError:
                return
            self._stop.wait(0.05)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0, "m": 60000.0}


def to_ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    return float(m.group(1)) * UNITS[m.group(2)]


def run_wrk(url, args, header=None):
    cmd = [
        "wrk",
        "-t", str(args.wrk_threads),
        "-c", str(args.connections),
        "-d", f"{args.duration}s",
        "--timeout", "2s",
        "--latency",
    ]
    if header:
        cmd += ["-H", header]
    cmd.append(url)
    out = subprocess.run(
        cmd, capture_output=True, text=True, timeout=args.duration + 30, check=True
    ).stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    if not rps or not p99:
        raise RuntimeError("unexpected wrk output:\n" + out)
    return {
        "rps": float(rps.group(1)),
        "p99_ms": to_ms(p99.group(1)),
        "non_2xx": int(bad.group(1)) if bad else 0,
        "socket_errors": errors.group(1).strip() if errors else "",
    }


def record(runs, name, run):
    runs.setdefault(name, []).append(run)


def median_run(runs):
    """The median requests per second and the median p99 of a target's runs."""
    rps = sorted(r["rps"] for r in runs)
    p99 = sorted(r["p99_ms"] for r in runs)
    return {
        "rps": rps[len(rps) // 2],
        "p99_ms": p99[len(p99) // 2],
        "non_2xx": sum(r["non_2xx"] for r in runs),
        "socket_errors": "; ".join(r["socket_errors"] for r in runs if r["socket_errors"]),
    }


def stop(proc, sig=signal.SIGTERM, timeout=10):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start_nginx(tmp, workers):
    port = free_port()
    conf = tmp / "nginx.conf"
    conf.write_text(NGINX_CONF.format(workers=workers, tmp=tmp, port=port))
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    proc = subprocess.Popen(
        [nginx, "-p", str(tmp), "-c", str(conf), "-e", str(tmp / "error.log")],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    return proc, port


def start_agent(binary, tmp):
    _, agent_private, _ = pkcs1_pair()
    plane_key, _, plane_public = pkcs1_pair()
    port = free_port()
    env = {
        "PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
        "HOME": str(tmp),
        # A closed loopback port: heartbeats fail at once and nothing leaves the machine.
        "API_SERVER_URL": f"http://127.0.0.1:{free_port()}",
        "SIGNATURE_KEY": agent_private,
        "VERIFICATION_KEY": plane_public,
        "PORT": str(port),
        "NODE_NAME": NODE,
    }
    log = open(tmp / "agent.log", "wb")
    proc = subprocess.Popen(
        [str(binary)], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT
    )
    token = jwt.encode(
        {"sub": NODE, "iss": ISSUER, "aud": [NODE], "exp": int(time.time()) + 600},
        plane_key,
        algorithm="RS256",
    )
    return proc, port, token


def nginx_rss_kib(master):
    """VmRSS of nginx's master and workers together."""
    total = rss_kib(master.pid)
    for child in pathlib.Path(f"/proc/{master.pid}/task").glob("*/children"):
        for pid in child.read_text().split():
            total += rss_kib(int(pid))
    return total


def connection_bursts(port, count, rounds, rss):
    """Holds `count` idle connections open, closes them, and reads the
    resident memory before, while held and 2 s after, `rounds` times."""
    figures = []
    for _ in range(rounds):
        before = rss()
        socks = []
        try:
            for _ in range(count):
                socks.append(socket.create_connection(("127.0.0.1", port), timeout=10))
            time.sleep(1)
            during = rss()
        finally:
            for sock in socks:
                sock.close()
        time.sleep(2)
        figures.append({"before": before, "during": during, "after": rss()})
    return figures


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("agent", nargs="?", default=str(ROOT / "build" / "node-agent"))
    ap.add_argument("--duration", type=int, default=3, help="seconds per wrk run")
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--threads", type=int, default=2,
                    help="agent I/O threads; nginx gets as many worker processes")
    ap.add_argument("--wrk-threads", type=int, default=2)
    ap.add_argument("--rounds", type=int, default=5,
                    help="alternating rounds of the three runs; the median of each counts")
    ap.add_argument("--burst", type=int, default=10000,
                    help="idle connections held at once in the memory bursts (0: none)")
    ap.add_argument("--burst-rounds", type=int, default=3)
    ap.add_argument("--json", action="store_true", help="print the figures as JSON")
    args = ap.parse_args()

    binary = pathlib.Path(args.agent).resolve()
    if not os.access(binary, os.X_OK):
        sys.exit(f"no agent binary at {binary} (build it, or pass its path)")
    if not shutil.which("wrk"):
        sys.exit("wrk not found (apt-get install wrk)")

    # Both servers and this process hold one descriptor per burst connection.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if args.burst and soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    results = {}
    with tempfile.TemporaryDirectory(prefix="api_bench.") as tmpdir:
        tmp = pathlib.Path(tmpdir)
        nginx, nginx_port = start_nginx(tmp, args.threads)
        agent, agent_port, token = start_agent(binary, tmp)
        try:
            wait_http(f"http://127.0.0.1:{nginx_port}/healthz")
            wait_http(f"http://127.0.0.1:{agent_port}/healthz")
            auth = {"Authorization": f"Bearer {token}"}
            body = json.loads(wait_http(f"http://127.0.0.1:{agent_port}/v1/stats", headers=auth))
            if body.get("status") != "success":
                raise RuntimeError(f"/v1/stats answered {body}")

            time.sleep(1)
            idle = memory_kib(agent.pid)
            results["rss_idle_kib"] = idle["rss"]
            results["pss_idle_kib"] = idle.get("pss", 0)
            results["anon_idle_kib"] = idle.get("anonymous", 0)

            results["loadavg_before"] = os.getloadavg()[0]
            peak = 0
            # Alternating rounds, best of each: on a shared machine a burst of
            # other work then hurts one run, not the comparison.
            runs = {}
            for _ in range(args.rounds):
                record(runs, "nginx_healthz",
                       run_wrk(f"http://127.0.0.1:{nginx_port}/healthz", args))
                with RssSampler(agent.pid) as s:
                    record(runs, "agent_healthz",
                           run_wrk(f"http://127.0.0.1:{agent_port}/healthz", args))
                    record(runs, "agent_stats",
                           run_wrk(f"http://127.0.0.1:{agent_port}/v1/stats", args,
                                   header=f"Authorization: Bearer {token}"))
                peak = max(peak, s.peak)
            for name, target_runs in runs.items():
                results[name] = median_run(target_runs)
            # Each round's two /healthz runs follow each other, so their ratio
            # is the paired figure; background work drifts between rounds.
            pairs = list(zip(runs["agent_healthz"], runs["nginx_healthz"]))
            results["healthz_round_ratios"] = [a["rps"] / n["rps"] for a, n in pairs]
            results["healthz_round_p99_ratios"] = [a["p99_ms"] / n["p99_ms"] for a, n in pairs]
            results["rss_load_peak_kib"] = peak
            time.sleep(1)
            results["rss_after_kib"] = rss_kib(agent.pid)
            if args.burst:
                results["burst_agent_kib"] = connection_bursts(
                    agent_port, args.burst, args.burst_rounds, lambda: rss_kib(agent.pid))
                results["burst_nginx_kib"] = connection_bursts(
                    nginx_port, args.burst, 1, lambda: nginx_rss_kib(nginx))
            if agent.poll() is not None:
                raise RuntimeError(f"agent exited with {agent.returncode}")
        except Exception:
            sys.stderr.write((tmp / "agent.log").read_text(errors="replace")[-4000:])
            raise
        finally:
            stop(agent)
            stop(nginx, signal.SIGQUIT)

    results["healthz_ratio"] = sorted(results["healthz_round_ratios"])[args.rounds // 2]
    results["healthz_p99_ratio"] = sorted(results["healthz_round_p99_ratios"])[args.rounds // 2]
    results["config"] = {
        "threads": args.threads,
        "wrk_threads": args.wrk_threads,
        "connections": args.connections,
        "duration_s": args.duration,
        "rounds": args.rounds,
    }
    if args.json:
        print(json.dumps(results, indent=2))
        return

    print(f"{args.threads} agent I/O threads vs {args.threads} nginx workers; wrk -t{args.wrk_threads}"
          f" -c{args.connections} -d{args.duration}s on 127.0.0.1;"
          f" median of {args.rounds} rounds; load average before: {results['loadavg_before']:.2f}")
    print(f"{'target':<22}{'req/s':>12}{'p99 ms':>10}{'non-2xx':>10}  socket errors")
    for name in ("nginx_healthz", "agent_healthz", "agent_stats"):
        r = results[name]
        label = {"nginx_healthz": "nginx  /healthz", "agent_healthz": "agent  /healthz",
                 "agent_stats": "agent  /v1/stats"}[name]
        print(f"{label:<22}{r['rps']:>12.0f}{r['p99_ms']:>10.2f}{r['non_2xx']:>10}"
              f"  {r['socket_errors'] or '-'}")
    ratio = results["healthz_ratio"]
    print(f"/healthz agent/nginx, median of the rounds' ratios: throughput {ratio:.2f}"
          f" (target >= 1.0), p99 {results['healthz_p99_ratio']:.2f} (target <= 1.2)")
    print("  by round: throughput "
          + ", ".join(f"{r:.2f}" for r in results["healthz_round_ratios"])
          + "; p99 " + ", ".join(f"{r:.2f}" for r in results["healthz_round_p99_ratios"]))
    print(f"/v1/stats: {results['agent_stats']['rps']:.0f} req/s (target >= 10000)")
    print(f"agent VmRSS: idle {results['rss_idle_kib'] / 1024:.1f} MiB (target < 8),"
          f" peak under load {results['rss_load_peak_kib'] / 1024:.1f} MiB,"
          f" after load {results['rss_after_kib'] / 1024:.1f} MiB")
    if args.burst:
        print(f"VmRSS in MiB around {args.burst} idle connections (before / held / 2 s after):")
        rows = [("agent", f) for f in results["burst_agent_kib"]]
        rows += [("nginx (all processes)", f) for f in results["burst_nginx_kib"]]
        for name, f in rows:
            print(f"  {name:<22}{f['before'] / 1024:>8.1f}{f['during'] / 1024:>8.1f}"
                  f"{f['after'] / 1024:>8.1f}")
    print(f"agent idle: Pss {results['pss_idle_kib'] / 1024:.1f} MiB,"
          f" anonymous {results['anon_idle_kib'] / 1024:.1f} MiB"
          " (VmRSS also counts every resident page of the shared libraries)")


if __name__ == "__main__":
    main()
