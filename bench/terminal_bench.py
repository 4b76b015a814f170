#!/usr/bin/python3
"""Terminal sessions through the agent's WebSocket bridge, beside a bare
pseudo-terminal on the same machine in the same run.

Starts the built agent (SHELL=/bin/sh), then prints:
  - output throughput: `cat` of a prepared 100 MB file of base64 text, read
    through the bridge by terminal_bench and from a bare pseudo-terminal by
    pty_bare (the reference), alternating over a few rounds; the median of the
    rounds' ratios counts. cat writes 128 KiB blocks, so both sides run at the
    pty's own limit rather than the producer's;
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
import shutil
import statistics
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


def output_file(directory):
    """75,000,000 zero bytes in base64: about 100 MB of 76-character lines."""
    path = os.path.join(directory, "output.txt")
    with open(path, "wb") as f:
        subprocess.run(["base64"], input=bytes(75_000_000), stdout=f, check=True)
    return path


def throughput_rounds(client, bare, port, token, path, rounds):
    out = []
    for _ in range(rounds):
        ws = run([client, "127.0.0.1", str(port), token, "throughput", path])
        ref = run([bare, "bare", "cat", path])
        out.append({"websocket": ws, "bare": ref, "ratio": ws["bytes_per_s"] / ref["bytes_per_s"]})
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=str(ROOT / "build"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--json", action="store_true")
    args = ap.parse_args()
    build = pathlib.Path(args.build)
    client = str(build / "bench" / "terminal_bench")
    bare = str(build / "bench" / "pty_bare")

    tmp = tempfile.mkdtemp(prefix="terminal-bench-")
    proc, port, token = start_agent(str(build / "node-agent"))
    try:
        path = output_file(tmp)
        result = {
            "memory_kib": idle_memory(proc, port, token),
            "rounds": throughput_rounds(client, bare, port, token, path, args.rounds),
            "session": run([bare, "terminal", "cat", path]),
            "echo": run([client, "127.0.0.1", str(port), token, "echo", "2000"]),
        }
        try:
            result["session_echo"] = run([bare, "echo", "2000"])
        except (subprocess.CalledProcessError, IndexError):
            pass
    finally:
        proc.terminate()
        proc.wait(timeout=15)
        shutil.rmtree(tmp, ignore_errors=True)

    if args.json:
        print(json.dumps(result, indent=2))
        return
    for r in result["rounds"]:
        print(f"round       websocket {r['websocket']['bytes_per_s'] / 1e6:8.1f} MB/s   bare pty "
              f"{r['bare']['bytes_per_s'] / 1e6:8.1f} MB/s   ratio {r['ratio']:.2f}")
    ratio = statistics.median(r["ratio"] for r in result["rounds"])
    print(f"throughput  median ratio {ratio:.2f}   (target >= 0.9)   session without network "
          f"{result['session']['bytes_per_s'] / 1e6:.1f} MB/s")
    e = result["echo"]
    line = f"echo        websocket p50 {e['p50_us']:7.1f} us  p99 {e['p99_us']:7.1f} us"
    if "session_echo" in result:
        s = result["session_echo"]
        line += "   session only " + " ".join(f"{k}={v:g}" for k, v in s.items())
    print(line + "   (target p50 < 100 us, p99 < 300 us)")
    mem = result["memory_kib"]
    base = mem[0]["rss"]
    for n in (0, 10, 100):
        m = mem[n]
        per = f"   {(m['rss'] - base) / n:6.1f} KiB/session" if n else ""
        print(f"memory      {n:3d} idle sessions: VmRSS {m['rss']} KiB, Pss {m.get('pss', 0)} KiB, "
              f"anon {m.get('anonymous', 0)} KiB{per}")


if __name__ == "__main__":
    main()
