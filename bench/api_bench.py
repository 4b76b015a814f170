#!/usr/bin/python3
"""Load test of the agent API against nginx on the same machine.

Starts the built agent and two nginx (one worker, and as many workers as the
agent has I/O threads), all on 127.0.0.1, drives them with wrk (enough
threads to saturate the references, which it checks) and prints requests per
second, p99 latency, the paired agent/nginx ratios for /healthz, authenticated
requests against one core's RSA verifications, the agent's resident memory,
and instructions per request under callgrind. Everything it starts is
stopped before it exits.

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
import statistics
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
master_process {master};
pid {tmp}/nginx.{port}.pid;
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


def run_wrk(url, args, header=None, threads=None, duration=None, connections=None):
    duration = duration or args.duration
    cmd = pinned(args.client_cpus) + [
        "wrk",
        "-t", str(threads or args.wrk_threads),
        "-c", str(connections or args.connections),
        "-d", f"{duration}s",
        "--timeout", "2s",
        "--latency",
    ]
    if header:
        cmd += ["-H", header]
    cmd.append(url)
    out = subprocess.run(
        cmd, capture_output=True, text=True, timeout=duration + 30, check=True
    ).stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    total = re.search(r"(\d+) requests in", out)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    if not rps or not p99 or not total:
        raise RuntimeError("unexpected wrk output:\n" + out)
    return {
        "rps": float(rps.group(1)),
        "requests": int(total.group(1)),
        "p99_ms": to_ms(p99.group(1)),
        "non_2xx": int(bad.group(1)) if bad else 0,
        "socket_errors": errors.group(1).strip() if errors else "",
    }


def pinned(cpus):
    """The taskset prefix that keeps a process on cpus (none when unpinned)."""
    return ["taskset", "-c", ",".join(map(str, cpus))] if cpus else []


def split_cpus(args):
    """Servers on the first cores this process may use, wrk on the rest, so
    that client and servers never take each other's cores; every server gets
    the same cores, since they run one after another."""
    cpus = sorted(os.sched_getaffinity(0))
    if args.no_pin or not shutil.which("taskset") or len(cpus) < args.threads + 2:
        return [], []
    return cpus[:args.threads], cpus[args.threads:]


def pick_wrk_threads(url, args, counts=(2, 4, 6, 8), header=None):
    """The fewest wrk threads within 5 % of the best requests per second
    against url, trying counts (as the client's cores allow): with too few,
    the client saturates first and every server looks alike; with more than
    it needs, its threads idle, and every reply pays the server for waking
    one. A short run each; the saturation check judges the outcome."""
    limit = min(args.connections, len(args.client_cpus) or os.cpu_count() or 2, 8)
    tried = [(t, run_wrk(url, args, header=header, threads=t, duration=1)["rps"])
             for t in counts if t <= max(counts[0], limit)]
    best = max(rps for _, rps in tried)
    return next(t for t, rps in tried if rps >= 0.95 * best), tried


def rsa_verifications_per_s(args):
    """One core's RS256 verifications per second (2048-bit keys), from OpenSSL itself."""
    cpus = args.server_cpus[:1]
    out = subprocess.run(pinned(cpus) + ["openssl", "speed", "-mr", "-seconds", "1", "rsa2048"],
                         capture_output=True, text=True, timeout=60, check=True).stdout
    m = re.search(r"^\+F2:\d+:2048:([\d.]+):([\d.]+)", out, re.M)
    if not m:
        raise RuntimeError("unexpected openssl speed output:\n" + out)
    return float(m.group(2))


def spread(values):
    """Median and range of a list, for the printed figures."""
    return {"median": statistics.median(values), "min": min(values), "max": max(values)}


def callgrind_per_request(cmd, env, port, path, tmp, name, header=None, cwd=None):
    """Instructions per request of one server under callgrind: a warm-up,
    then the counters are zeroed, wrk runs, and the dump holds only that
    load. User-space instructions of every thread of the process; the same
    requests give the same figure on a loaded machine."""
    out_file = tmp / f"callgrind.{name}"
    proc = subprocess.Popen(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}.%p"] + cmd,
        env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=open(tmp / f"{name}.valgrind.log", "wb"))
    url = f"http://127.0.0.1:{port}{path}"
    wrk_header = [] if header is None else ["-H", header]
    try:
        wait_http(url, timeout=60, headers=None if header is None else
                  dict([header.split(": ", 1)]))
        wrk = ["wrk", "-t1", "-c8", "--timeout", "10s"] + wrk_header + [url]
        subprocess.run(wrk[:1] + ["-d1s"] + wrk[1:], capture_output=True, check=True, timeout=60)
        subprocess.run(["callgrind_control", "-z", str(proc.pid)], capture_output=True,
                       check=True, timeout=60)
        out = subprocess.run(wrk[:1] + ["-d3s"] + wrk[1:], capture_output=True, text=True,
                             check=True, timeout=60).stdout
        requests = int(re.search(r"(\d+) requests in", out).group(1))
        subprocess.run(["callgrind_control", "-d", str(proc.pid)], capture_output=True,
                       check=True, timeout=60)
    finally:
        stop(proc, signal.SIGQUIT if name.startswith("nginx") else signal.SIGTERM, timeout=30)
    dumps = sorted(tmp.glob(f"callgrind.{name}.*.1"))
    if not dumps:
        raise RuntimeError(f"callgrind wrote no dump for {name}")
    total = int(re.search(r"^summary: (\d+)", dumps[0].read_text(), re.M).group(1))
    return {"instructions": total, "requests": requests, "per_request": total / max(1, requests)}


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


def nginx_command(tmp, workers, port, master=True):
    conf = tmp / f"nginx.{port}.conf"
    conf.write_text(NGINX_CONF.format(workers=workers, tmp=tmp, port=port,
                                      master="on" if master else "off"))
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    return [nginx, "-p", str(tmp), "-c", str(conf), "-e", str(tmp / "error.log")]


def start_nginx(tmp, workers, cpus=()):
    port = free_port()
    proc = subprocess.Popen(
        pinned(cpus) + nginx_command(tmp, workers, port),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    return proc, port


def agent_env(tmp, port):
    """The agent's environment on `port`, and a control-plane token it accepts."""
    _, agent_private, _ = pkcs1_pair()
    plane_key, _, plane_public = pkcs1_pair()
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
    token = jwt.encode(
        {"sub": NODE, "iss": ISSUER, "aud": [NODE], "exp": int(time.time()) + 600},
        plane_key,
        algorithm="RS256",
    )
    return env, token


def start_agent(binary, tmp, cpus=(), log_name="agent.log"):
    port = free_port()
    env, token = agent_env(tmp, port)
    log = open(tmp / log_name, "wb")
    proc = subprocess.Popen(
        pinned(cpus) + [str(binary)], env=env, stdin=subprocess.DEVNULL, stdout=log,
        stderr=subprocess.STDOUT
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


SATURATED = 1.6  # nginx with two workers against one: below it, the client ran out first


def instruction_counts(binary, tmp, baseline=None):
    """Instructions per request under callgrind: agent /healthz, nginx (one
    worker, no master) /healthz, and an authenticated agent request; the
    baseline agent's too, when there is one."""
    out = {}
    agents = [("base", baseline)] if baseline else []
    for who, program in agents + [("agent", binary)]:
        for what, path in (("healthz", "/healthz"), ("auth", AUTH_PATH)):
            port = free_port()
            env, token = agent_env(tmp, port)
            header = f"Authorization: Bearer {token}" if what == "auth" else None
            name = f"{who}_{what}"
            out[name] = callgrind_per_request([str(program)], env, port, path, tmp, name,
                                              header=header)
    port = free_port()
    out["nginx_healthz"] = callgrind_per_request(nginx_command(tmp, 1, port, master=False),
                                                 dict(os.environ), port, "/healthz", tmp,
                                                 "nginx_healthz")
    return out


# An authenticated route whose handler does little: its rate is the
# authentication's (the token verified against the key parsed from PEM).
AUTH_PATH = "/v1/terminals"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("agent", nargs="?", default=str(ROOT / "build" / "node-agent"))
    ap.add_argument("--duration", type=int, default=3, help="seconds per wrk run")
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--threads", type=int, default=2,
                    help="agent I/O threads; nginx gets as many worker processes")
    ap.add_argument("--wrk-threads", type=int, default=0,
                    help="wrk's threads (0: the fewest that saturate the references)")
    ap.add_argument("--rounds", type=int, default=5,
                    help="alternating rounds of the runs; the median of each counts")
    ap.add_argument("--no-pin", action="store_true",
                    help="leave servers and client unpinned (default: disjoint cores)")
    ap.add_argument("--no-callgrind", action="store_true",
                    help="skip the instruction counts")
    ap.add_argument("--burst", type=int, default=10000,
                    help="idle connections held at once in the memory bursts (0: none)")
    ap.add_argument("--burst-rounds", type=int, default=3)
    ap.add_argument("--baseline", metavar="BINARY",
                    help="another agent build measured in the same rounds (before a change)")
    ap.add_argument("--json", action="store_true", help="print the figures as JSON")
    args = ap.parse_args()

    binary = pathlib.Path(args.agent).resolve()
    if not os.access(binary, os.X_OK):
        sys.exit(f"no agent binary at {binary} (build it, or pass its path)")
    for tool in ("wrk", "openssl"):
        if not shutil.which(tool):
            sys.exit(f"{tool} not found (scripts/setup installs it)")
    callgrind = not args.no_callgrind and shutil.which("valgrind") and shutil.which(
        "callgrind_control")
    args.server_cpus, args.client_cpus = split_cpus(args)

    # Both servers and this process hold one descriptor per burst connection.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if args.burst and soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    results = {}
    with tempfile.TemporaryDirectory(prefix="api_bench.") as tmpdir:
        tmp = pathlib.Path(tmpdir)
        nginx1, nginx1_port = start_nginx(tmp, 1, args.server_cpus)
        nginx, nginx_port = start_nginx(tmp, args.threads, args.server_cpus)
        agent, agent_port, token = start_agent(binary, tmp, args.server_cpus)
        base = None
        if args.baseline:
            base, base_port, base_token = start_agent(pathlib.Path(args.baseline).resolve(), tmp,
                                                      args.server_cpus, "baseline.log")
        try:
            wait_http(f"http://127.0.0.1:{nginx1_port}/healthz")
            wait_http(f"http://127.0.0.1:{nginx_port}/healthz")
            wait_http(f"http://127.0.0.1:{agent_port}/healthz")
            if base:
                wait_http(f"http://127.0.0.1:{base_port}/healthz")
            auth = {"Authorization": f"Bearer {token}"}
            for path in ("/v1/stats", AUTH_PATH):
                body = json.loads(wait_http(f"http://127.0.0.1:{agent_port}{path}", headers=auth))
                if body.get("status") != "success":
                    raise RuntimeError(f"{path} answered {body}")

            time.sleep(1)
            idle = memory_kib(agent.pid)
            results["rss_idle_kib"] = idle["rss"]
            results["pss_idle_kib"] = idle.get("pss", 0)
            results["anon_idle_kib"] = idle.get("anonymous", 0)

            results["loadavg_before"] = os.getloadavg()[0]
            pick = not args.wrk_threads
            if pick:
                args.wrk_threads, tried = pick_wrk_threads(
                    f"http://127.0.0.1:{nginx_port}/healthz", args)
                results["wrk_threads_tried"] = tried
            header = f"Authorization: Bearer {token}"
            # The authenticated routes serve a fifth as many requests: they
            # get the client that saturates them, picked the same way.
            args.auth_wrk_threads = args.wrk_threads
            if pick:
                args.auth_wrk_threads, tried = pick_wrk_threads(
                    f"http://127.0.0.1:{agent_port}{AUTH_PATH}", args, counts=(1, 2, 4),
                    header=header)
                results["auth_wrk_threads_tried"] = tried
            peak = 0
            # Alternating rounds, the median of each target: on a shared
            # machine a burst of other work then hurts one run, not the comparison.
            runs = {}
            for _ in range(args.rounds):
                record(runs, "nginx1_healthz",
                       run_wrk(f"http://127.0.0.1:{nginx1_port}/healthz", args))
                record(runs, "nginx_healthz",
                       run_wrk(f"http://127.0.0.1:{nginx_port}/healthz", args))
                with RssSampler(agent.pid) as s:
                    record(runs, "agent_healthz",
                           run_wrk(f"http://127.0.0.1:{agent_port}/healthz", args))
                    record(runs, "agent_stats",
                           run_wrk(f"http://127.0.0.1:{agent_port}/v1/stats", args, header=header,
                                   threads=args.auth_wrk_threads))
                    record(runs, "agent_auth",
                           run_wrk(f"http://127.0.0.1:{agent_port}{AUTH_PATH}", args,
                                   header=header, threads=args.auth_wrk_threads))
                peak = max(peak, s.peak)
                if base:
                    record(runs, "base_healthz",
                           run_wrk(f"http://127.0.0.1:{base_port}/healthz", args))
                    record(runs, "base_auth",
                           run_wrk(f"http://127.0.0.1:{base_port}{AUTH_PATH}", args,
                                   header=f"Authorization: Bearer {base_token}",
                                   threads=args.auth_wrk_threads))
                record(runs, "rsa_verify", {"rps": rsa_verifications_per_s(args), "p99_ms": 0,
                                            "non_2xx": 0, "socket_errors": ""})
            for name, target_runs in runs.items():
                results[name] = median_run(target_runs)
            # The runs of a round follow each other, so their ratios are the
            # paired figures; background work drifts between rounds.
            rounds = [dict(zip(runs, r)) for r in zip(*runs.values())]
            results["saturation_round_ratios"] = [
                r["nginx_healthz"]["rps"] / r["nginx1_healthz"]["rps"] for r in rounds]
            results["healthz_round_ratios"] = [
                r["agent_healthz"]["rps"] / r["nginx_healthz"]["rps"] for r in rounds]
            results["healthz_round_p99_ratios"] = [
                r["agent_healthz"]["p99_ms"] / r["nginx_healthz"]["p99_ms"] for r in rounds]
            results["auth_round_ratios"] = [
                r["agent_auth"]["rps"] / r["rsa_verify"]["rps"] for r in rounds]
            if base:
                results["base_round_ratios"] = [
                    r["agent_healthz"]["rps"] / r["base_healthz"]["rps"] for r in rounds]
                results["base_p99_round_ratios"] = [
                    r["agent_healthz"]["p99_ms"] / r["base_healthz"]["p99_ms"] for r in rounds]
                results["base_auth_round_ratios"] = [
                    r["agent_auth"]["rps"] / r["base_auth"]["rps"] for r in rounds]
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
            if base:
                stop(base)
            stop(nginx, signal.SIGQUIT)
            stop(nginx1, signal.SIGQUIT)
        if callgrind:
            results["instructions"] = instruction_counts(binary, tmp, args.baseline)

    for key in ("saturation", "healthz", "healthz_p99", "auth", "base", "base_p99", "base_auth"):
        name = "healthz_round_p99_ratios" if key == "healthz_p99" else f"{key}_round_ratios"
        if name in results:
            results[f"{key}_ratio"] = spread(results[name])
    results["saturated"] = results["saturation_ratio"]["median"] >= SATURATED
    results["config"] = {
        "threads": args.threads,
        "wrk_threads": args.wrk_threads,
        "auth_wrk_threads": args.auth_wrk_threads,
        "connections": args.connections,
        "duration_s": args.duration,
        "rounds": args.rounds,
        "server_cpus": args.server_cpus,
        "client_cpus": args.client_cpus,
    }
    if args.json:
        print(json.dumps(results, indent=2))
        return
    report(results, args)


def fmt_spread(s, digits=2):
    return f"{s['median']:.{digits}f} ({s['min']:.{digits}f}-{s['max']:.{digits}f})"


def report(results, args):
    pin = (f"servers on cpus {','.join(map(str, args.server_cpus))}, wrk on the other"
           f" {len(args.client_cpus)}" if args.server_cpus else "unpinned")
    picked = ""
    if "wrk_threads_tried" in results:
        picked = " (picked: " + ", ".join(
            f"t{t} {rps / 1000:.0f}k" for t, rps in results["wrk_threads_tried"]) + " req/s)"
    print(f"{args.threads} agent I/O threads vs nginx with {args.threads} workers;"
          f" wrk -t{args.wrk_threads}{picked} -c{args.connections} -d{args.duration}s on 127.0.0.1;"
          f" {pin}; median of {args.rounds} rounds; load average before:"
          f" {results['loadavg_before']:.2f}")
    print(f"{'target':<26}{'req/s':>12}{'p99 ms':>10}{'non-2xx':>10}  socket errors")
    labels = {"nginx1_healthz": "nginx 1 worker /healthz",
              "nginx_healthz": f"nginx {args.threads} workers /healthz",
              "agent_healthz": "agent  /healthz", "agent_stats": "agent  /v1/stats",
              "agent_auth": f"agent  {AUTH_PATH}",
              "base_healthz": "baseline /healthz", "base_auth": f"baseline {AUTH_PATH}"}
    for name, label in labels.items():
        if name not in results:
            continue
        r = results[name]
        print(f"{label:<26}{r['rps']:>12.0f}{r['p99_ms']:>10.2f}{r['non_2xx']:>10}"
              f"  {r['socket_errors'] or '-'}")
    sat = results["saturation_ratio"]
    print(f"client saturation: nginx {args.threads} workers / 1 worker {fmt_spread(sat)}"
          f" (median, range), {'saturated' if results['saturated'] else 'NOT saturated'}"
          f" (needs >= {SATURATED})")
    h, p = results["healthz_ratio"], results["healthz_p99_ratio"]
    a = results["auth_ratio"]
    if results["saturated"]:
        print(f"/healthz agent/nginx with {args.threads} workers: throughput {fmt_spread(h)}"
              f" (target >= 1.1), p99 {fmt_spread(p)} (target <= 1.0)")
    else:
        print("/healthz agent/nginx: no verdict, the client ran out before the servers"
              f" (throughput {fmt_spread(h)}, p99 {fmt_spread(p)} measure the client)")
    print("  by round: throughput " + ", ".join(f"{r:.2f}" for r in results["healthz_round_ratios"])
          + "; p99 " + ", ".join(f"{r:.2f}" for r in results["healthz_round_p99_ratios"]))
    auth_picked = ""
    if "auth_wrk_threads_tried" in results:
        auth_picked = " (picked: " + ", ".join(
            f"t{t} {rps / 1000:.1f}k" for t, rps in results["auth_wrk_threads_tried"]) + " req/s)"
    print(f"authenticated routes: wrk -t{args.auth_wrk_threads}{auth_picked}")
    print(f"authenticated {AUTH_PATH}: {results['agent_auth']['rps']:.0f} req/s against one core's"
          f" {results['rsa_verify']['rps']:.0f} RSA-2048 verifications/s: {fmt_spread(a)}"
          " (target >= 0.8)")
    print(f"/v1/stats: {results['agent_stats']['rps']:.0f} req/s (target >= 10000)")
    if "base_ratio" in results:
        print(f"agent/baseline ({args.baseline}) in the same rounds: /healthz throughput"
              f" {fmt_spread(results['base_ratio'])}, p99 {fmt_spread(results['base_p99_ratio'])};"
              f" {AUTH_PATH} throughput {fmt_spread(results['base_auth_ratio'])}")
    ins = results.get("instructions")
    if ins:
        n, g, au = ins["nginx_healthz"], ins["agent_healthz"], ins["agent_auth"]
        print(f"instructions per request (callgrind, user space, wrk -t1 -c8):"
              f" agent /healthz {g['per_request']:.0f}, nginx /healthz {n['per_request']:.0f}"
              f" (agent/nginx {g['per_request'] / n['per_request']:.2f});"
              f" agent {AUTH_PATH} {au['per_request']:.0f}")
        if "base_healthz" in ins:
            print(f"  baseline: /healthz {ins['base_healthz']['per_request']:.0f},"
                  f" {AUTH_PATH} {ins['base_auth']['per_request']:.0f}")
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
