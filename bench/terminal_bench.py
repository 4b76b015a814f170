#!/usr/bin/python3
"""Terminal sessions through the agent's WebSocket bridge, beside a bare
pseudo-terminal on the same machine in the same run.

Starts the built agent (SHELL=/bin/sh), then prints:
  - output throughput: 100 MB of base64 read through the bridge by
    terminal_bench, and the same command read from a bare pseudo-terminal by
    pty_bare (the reference);
  - keystroke echo round trip through the bridge (2,000 single bytes, p50/p99),
    beside pty_bare's echo through a session without the network;
  - the agent's resident memory with 0, 10 and 100 idle sessions.

    /usr/bin/python3 bench/terminal_bench.py [BUILD_DIR] [--json]
"""
import argparse
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from api_bench import ISSUER, NODE, free_port, memory_kib, pkcs1_pair, wait_http  # noqa: E402

import jwt  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]


def figures(line):
    return {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", line)}


def run(cmd):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=600).stdout
    return figures(out.strip().splitlines()[-1])


def start_agent(binary):
    _, agent_priv, _ = pkcs1_pair()
    plane_key, _, plane_pub = pkcs1_pair()
    port = free_port()
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": tempfile.mkdtemp(prefix="terminal-bench-home-"),
        "SHELL": "/bin/sh",
        "API_SERVER_URL": f"http://127.0.0.1:{free_port()}",
        "SIGNATURE_KEY": agent_priv,
        "VERIFICATION_KEY": plane_pub,
        "PORT": str(port),
        "NODE_NAME": NODE,
    }
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    now = int(time.time())
    token = jwt.encode({"iss": ISSUER, "aud": [NODE], "sub": NODE, "iat": now, "exp": now + 3600},
                       plane_key, algorithm="RS256")
    wait_http(f"http://127.0.0.1:{port}/healthz")
    return proc, port, token


def api(port, token, method, path):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 headers={"Authorization": f"Bearer {token}"})
    with urllib.request.urlopen(req, timeout=10) as r:
        body = r.read()
        return json.loads(body) if body else None


def idle_memory(proc, port, token):
    out, ids = {}, []
    for want in (0, 10, 100):
        while len(ids) < want:
            ids.append(api(port, token, "POST", "/v1/terminals")["data"]["id"])
        time.sleep(1.0)
        out[want] = memory_kib(proc.pid)
    for tid in ids:
        api(port, token, "DELETE", f"/v1/terminals/{tid}")
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=str(ROOT / "build"))
    ap.add_argument("--json", action="store_true")
    args = ap.parse_args()
    build = pathlib.Path(args.build)
    client = str(build / "bench" / "terminal_bench")
    bare = str(build / "bench" / "pty_bare")

    proc, port, token = start_agent(str(build / "node-agent"))
    try:
        result = {
            "memory_kib": idle_memory(proc, port, token),
            "throughput": run([client, "127.0.0.1", str(port), token, "throughput"]),
            "bare": run([bare, "bare"]),
            "echo": run([client, "127.0.0.1", str(port), token, "echo", "2000"]),
        }
        try:
            result["session_echo"] = run([bare, "echo", "2000"])
        except (subprocess.CalledProcessError, IndexError):
            pass
    finally:
        proc.terminate()
        proc.wait(timeout=15)

    if args.json:
        print(json.dumps(result, indent=2))
        return
    ws, ref = result["throughput"], result["bare"]
    print(f"throughput  websocket {ws['bytes_per_s'] / 1e6:8.1f} MB/s   bare pty "
          f"{ref['bytes_per_s'] / 1e6:8.1f} MB/s   ratio {ws['bytes_per_s'] / ref['bytes_per_s']:.2f}"
          "   (target >= 0.9)")
    e = result["echo"]
    line = f"echo        websocket p50 {e['p50_us']:7.1f} us  p99 {e['p99_us']:7.1f} us"
    if "session_echo" in result:
        s = result["session_echo"]
        line += "   session only " + " ".join(f"{k}={v:g}" for k, v in s.items())
    print(line + "   (target p50 < 100 us)")
    mem = result["memory_kib"]
    base = mem[0]["rss"]
    for n in (0, 10, 100):
        m = mem[n]
        per = f"   {(m['rss'] - base) / n:6.1f} KiB/session" if n else ""
        print(f"memory      {n:3d} idle sessions: VmRSS {m['rss']} KiB, Pss {m.get('pss', 0)} KiB, "
              f"anon {m.get('anonymous', 0)} KiB{per}")


if __name__ == "__main__":
    main()
