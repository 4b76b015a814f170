#!/usr/bin/python3
"""Terminal sessions through the agent's WebSocket bridge, beside a bare
pseudo-terminal on the same machine in the same run.

Starts the built agent (SHELL=/bin/sh), then prints:
  - output throughput: `cat` of a prepared 100 MB file of base64 text, read
    through the bridge by terminal_bench, from a bare pseudo-terminal by
    pty_bare and through a plain relay by pty_relay (the references),
    alternating over a few rounds; the median of the rounds' ratios counts.
    cat writes 128 KiB blocks, so every side runs at the pty's own limit
    rather than the producer's;
  - keystroke echo round trip through the bridge (2,000 single bytes, p50/p99)
    beside the same through pty_relay (one process relaying between the pty's
    shell and loopback TCP, no framing: the floor), in the same rounds, and
    the floor's two parts measured alone: the pty's own echo (pty_bare
    rawecho) and a WebSocket echo over loopback (terminal_bench loopback);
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


def run(cmd, timeout=600):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=timeout).stdout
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
    """75,000,000 zero bytes in base64: about 100 MB of 76-character lines.
    Returns the path and the bytes a viewer receives: the pty turns each
    newline into CR LF."""
    path = os.path.join(directory, "output.txt")
    with open(path, "wb") as f:
        subprocess.run(["base64"], input=bytes(75_000_000), stdout=f, check=True)
    with open(path, "rb") as f:
        data = f.read()
    return path, len(data) + data.count(b"\n")


def throughput_rounds(client, bare, relay, port, token, path, expected, rounds):
    """A viewer that falls 256 chunks behind loses output by design; a round
    that lost any is reported as such, since its rate would count bytes that
    never arrived. One that lost the end mark is cut off after a minute."""
    out = []
    for _ in range(rounds):
        try:
            ws = run([client, "127.0.0.1", str(port), token, "throughput", path], timeout=60)
        except subprocess.TimeoutExpired:
            ws = {"bytes": 0, "bytes_per_s": 0.0, "lost_end_mark": True}
        ref = run([bare, "bare", "cat", path])
        floor = run([relay, "throughput", path])
        ws["lost"] = max(0, expected - int(ws["bytes"]))
        out.append({"websocket": ws, "bare": ref, "relay": floor,
                    "ratio": ws["bytes_per_s"] / ref["bytes_per_s"],
                    "relay_ratio": ws["bytes_per_s"] / floor["bytes_per_s"]})
    return out


def echo_rounds(client, bare, relay, port, token, rounds):
    """The bridge's echo, the plain relay's and the two parts of the floor,
    alternating, so that a noisy moment weighs on all four alike."""
    out = []
    for _ in range(rounds):
        out.append({
            "echo": run([client, "127.0.0.1", str(port), token, "echo", "2000"]),
            "relay": run([relay, "echo", "2000"]),
            "pty": run([bare, "rawecho", "2000"]),
            "loopback": run([client, "loopback", "2000"]),
        })
    return out


def ratio_spread(values):
    return f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=str(ROOT / "build"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--json", action="store_true")
    ap.add_argument("--no-pin", action="store_true",
                    help="leave the agent, the references and the clients on any core")
    args = ap.parse_args()
    build = pathlib.Path(args.build)
    # Everything this starts inherits the same three cores: the agent and its
    # references then share them, and not the rest of the machine.
    cpus = sorted(os.sched_getaffinity(0))
    pinned = [] if args.no_pin or len(cpus) < 4 else cpus[-3:]
    if pinned:
        os.sched_setaffinity(0, pinned)
    client = str(build / "bench" / "terminal_bench")
    bare = str(build / "bench" / "pty_bare")
    relay = str(build / "bench" / "pty_relay")

    tmp = tempfile.mkdtemp(prefix="terminal-bench-")
    proc, port, token = start_agent(str(build / "node-agent"))
    try:
        path, expected = output_file(tmp)
        result = {
            "memory_kib": idle_memory(proc, port, token),
            "rounds": throughput_rounds(client, bare, relay, port, token, path, expected,
                                        args.rounds),
            "session": run([bare, "terminal", "cat", path]),
            "echo_rounds": echo_rounds(client, bare, relay, port, token, args.rounds),
            "cpus": pinned,
        }
    finally:
        proc.terminate()
        proc.wait(timeout=15)
        shutil.rmtree(tmp, ignore_errors=True)

    if args.json:
        print(json.dumps(result, indent=2))
        return
    print("agent, references and clients on cpus " + ",".join(map(str, pinned)) if pinned
          else "unpinned")
    for r in result["rounds"]:
        ws = r["websocket"]
        note = ""
        if ws.get("lost_end_mark"):
            note = "   lost output, end mark included: no figure"
        elif ws["lost"]:
            note = f"   lost {ws['lost']} bytes (a viewer behind by 256 chunks): figure void"
        print(f"round       websocket {ws['bytes_per_s'] / 1e6:8.1f} MB/s   bare pty "
              f"{r['bare']['bytes_per_s'] / 1e6:8.1f} MB/s   relay "
              f"{r['relay']['bytes_per_s'] / 1e6:8.1f} MB/s   ratios {r['ratio']:.2f}"
              f" {r['relay_ratio']:.2f}{note}")
    whole = [r for r in result["rounds"] if not r["websocket"]["lost"]]
    if whole:
        print(f"throughput  websocket/bare pty {ratio_spread([r['ratio'] for r in whole])}"
              f" (target >= 0.9), websocket/relay {ratio_spread([r['relay_ratio'] for r in whole])}"
              f" (target >= 1.0): median (range) of {len(whole)} whole rounds")
    else:
        print("throughput  no figure: every round lost output")
    print(f"            session without network {result['session']['bytes_per_s'] / 1e6:.1f} MB/s")
    rounds = result["echo_rounds"]
    med = {k: {q: statistics.median(r[k][q] for r in rounds)
               for q in ("p50_us", "p99_us")} for k in ("echo", "relay", "pty", "loopback")}
    e, p, w = med["echo"], med["pty"], med["loopback"]
    floor = p["p50_us"] + w["p50_us"]
    print(f"echo        websocket p50 {e['p50_us']:7.1f} us  p99 {e['p99_us']:7.1f} us   "
          f"(target p50 < 100 us, p99 < 300 us; medians of {len(result['echo_rounds'])} rounds)")
    print(f"echo relay  plain C relay p50 {med['relay']['p50_us']:7.1f} us  p99 "
          f"{med['relay']['p99_us']:7.1f} us; websocket/relay p50 "
          + ratio_spread([r["echo"]["p50_us"] / r["relay"]["p50_us"] for r in rounds])
          + ", p99 " + ratio_spread([r["echo"]["p99_us"] / r["relay"]["p99_us"] for r in rounds])
          + " (target <= 1.1 each; median (range) of the rounds' ratios)")
    print(f"echo floor  pty alone p50 {p['p50_us']:.1f} us + WebSocket alone p50 {w['p50_us']:.1f} us"
          f" = {floor:.1f} us; the agent adds {e['p50_us'] - floor:.1f} us")
    mem = result["memory_kib"]
    base = mem[0]["rss"]
    for n in (0, 10, 100):
        m = mem[n]
        per = f"   {(m['rss'] - base) / n:6.1f} KiB/session" if n else ""
        print(f"memory      {n:3d} idle sessions: VmRSS {m['rss']} KiB, Pss {m.get('pss', 0)} KiB, "
              f"anon {m.get('anonymous', 0)} KiB{per}")


if __name__ == "__main__":
    main()
