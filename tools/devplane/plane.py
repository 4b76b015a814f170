"""The control-plane side of devplane: desired state, heartbeats, tokens, keys."""
import datetime
import json
import os
import time

import jwt
from aiohttp import web
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

HEARTBEAT_PATH = "/v1/product-deployment-instances/heartbeat"
# The issuer the agent expects on API tokens; agents built with another
# CONTROL_PLANE_ISSUER need --issuer.
DEFAULT_ISSUER = "control-plane.deployment-platform"
API_TOKEN_SECONDS = 60

_MACHINE_FIELDS = {
    "apiUrl": str,
    "authorizedSSHKeys": list,
    "ingressPorts": list,
    "latestVersion": int,
    "downloadUrl": str,
}


def utc_now_text(now=None):
    now = time.time() if now is None else now
    return datetime.datetime.fromtimestamp(int(now), datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ")


def _log_value(value):
    text = str(value)
    if text and all(c.isprintable() and c not in ' "=' for c in text):
        return text
    return json.dumps(text)


def heartbeat_line(when, machine, version, outcome, detail=None):
    """The one log line of a heartbeat: time, machine, version, outcome."""
    line = (f"{utc_now_text(when)} heartbeat machine={_log_value(machine)} "
            f"version={_log_value(version)} outcome={outcome}")
    if detail:
        line += f" detail={_log_value(detail)}"
    return line


def log(line):
    print(line, flush=True)


# --- keys -------------------------------------------------------------------

def generate_keys(directory):
    """Writes agent.pem/agent.pub (the agent signs heartbeats) and
    plane.pem/plane.pub (the plane signs API tokens), all PKCS#1 PEM, in a
    folder and files that only their owner can read. Existing files are
    never overwritten."""
    os.makedirs(directory, mode=0o700, exist_ok=True)
    written = []
    for who in ("agent", "plane"):
        priv_path = os.path.join(directory, who + ".pem")
        pub_path = os.path.join(directory, who + ".pub")
        for path in (priv_path, pub_path):
            if os.path.exists(path):
                raise FileExistsError(f"keys: {path} exists")
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        priv = key.private_bytes(serialization.Encoding.PEM,
                                 serialization.PrivateFormat.TraditionalOpenSSL,
                                 serialization.NoEncryption())
        pub = key.public_key().public_bytes(serialization.Encoding.PEM,
                                            serialization.PublicFormat.PKCS1)
        for path, data in ((priv_path, priv), (pub_path, pub)):
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "wb") as f:
                f.write(data)
        written += [priv_path, pub_path]
    return written


def load_private_key(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def load_public_key(path):
    with open(path, "rb") as f:
        return serialization.load_pem_public_key(f.read())


def mint_api_token(plane_key, node, issuer, now=None):
    """A short-lived token for the agent API of one machine."""
    now = int(time.time() if now is None else now)
    claims = {"iss": issuer, "sub": node, "aud": [node], "iat": now,
              "exp": now + API_TOKEN_SECONDS}
    return jwt.encode(claims, plane_key, algorithm="RS256")


# --- desired state ----------------------------------------------------------

class StateError(Exception):
    pass


def parse_state(text):
    """{"machines": {NAME: {apiUrl, authorizedSSHKeys, ingressPorts,
    latestVersion, downloadUrl}}}; every member of a machine is optional."""
    try:
        doc = json.loads(text)
    except ValueError as e:
        raise StateError(f"not JSON: {e}") from None
    machines = doc.get("machines") if isinstance(doc, dict) else None
    if not isinstance(machines, dict):
        raise StateError('no "machines" object')
    for name, entry in machines.items():
        if not isinstance(entry, dict):
            raise StateError(f"machine {name!r}: not an object")
        for field, kind in _MACHINE_FIELDS.items():
            value = entry.get(field)
            if value is None:
                continue
            if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
                raise StateError(f"machine {name!r}: {field} must be {kind.__name__}")
        if not all(isinstance(k, str) for k in entry.get("authorizedSSHKeys") or []):
            raise StateError(f"machine {name!r}: authorizedSSHKeys must hold strings")
        if not all(isinstance(p, dict) for p in entry.get("ingressPorts") or []):
            raise StateError(f"machine {name!r}: ingressPorts must hold objects")
    return machines


class DesiredState:
    """The state file, re-read whenever its identity, size or time changes.
    A file that does not parse is reported once and the last good state kept,
    so a half-saved edit never reaches an agent as "no keys, no rules"."""

    def __init__(self, path):
        self.path = path
        self._stamp = None
        self._machines = {}
        self.refresh()

    def refresh(self):
        try:
            st = os.stat(self.path)
            stamp = (st.st_ino, st.st_size, st.st_mtime_ns)
        except OSError as e:
            stamp = ("missing", str(e))
        if stamp == self._stamp:
            return
        self._stamp = stamp
        try:
            with open(self.path, encoding="utf-8") as f:
                machines = parse_state(f.read())
        except (OSError, UnicodeDecodeError, StateError) as e:
            log(f"{utc_now_text()} state file {self.path} rejected, keeping the last good one: {e}")
            return
        self._machines = machines
        log(f"{utc_now_text()} state file {self.path} loaded: {len(machines)} machine(s)")

    def machine(self, name):
        self.refresh()
        return self._machines.get(name)

    def machines(self):
        self.refresh()
        return dict(self._machines)


def heartbeat_data(entry, reported_version):
    """The reply's data member for one machine; without latestVersion the
    machine is told to stay on the version it runs."""
    return {
        "authorizedSSHKeys": list(entry.get("authorizedSSHKeys") or []),
        "latestVersion": (reported_version if entry.get("latestVersion") is None
                          else entry["latestVersion"]),
        "downloadUrl": entry.get("downloadUrl") or "",
        "ingressPorts": [dict(p) for p in entry.get("ingressPorts") or []],
    }


# --- heartbeats -------------------------------------------------------------

class Machine:
    def __init__(self, name):
        self.name = name
        self.last_seen = None
        self.version = None
        self.peer = None
        self.outcome = None


class TokenRefused(Exception):
    pass


def verify_heartbeat_token(token, agent_key, machine_id, audiences):
    """The agent signs with iss = sub = its node name and aud = [the URL it
    was given]; trailing "/" on that URL are kept by the agent, so they are
    ignored here."""
    try:
        claims = jwt.decode(token, agent_key, algorithms=["RS256"], issuer=machine_id,
                            options={"require": ["exp", "iss", "sub", "aud"],
                                     "verify_aud": False})
    except jwt.PyJWTError as e:
        raise TokenRefused(f"invalid token: {e}") from None
    if claims.get("sub") != machine_id:
        raise TokenRefused("invalid token: subject is not the machine id")
    aud = claims.get("aud")
    aud = [aud] if isinstance(aud, str) else aud
    wanted = {a.rstrip("/") for a in audiences}
    if not isinstance(aud, list) or not any(isinstance(a, str) and a.rstrip("/") in wanted
                                            for a in aud):
        raise TokenRefused("invalid token: audience is not this control plane")
    return claims


class Plane:
    def __init__(self, state, agent_key, audiences):
        self.state = state
        self.agent_key = agent_key
        self.audiences = list(audiences)
        self.machines = {}

    def seen(self):
        return sorted(self.machines.values(), key=lambda m: m.name)

    async def heartbeat(self, request):
        now = time.time()
        body = await request.read()
        try:
            doc = json.loads(body)
            machine_id, version = doc["machineId"], doc["versionNumber"]
            if not isinstance(machine_id, str) or not machine_id:
                raise ValueError("machineId")
            if not isinstance(version, int) or isinstance(version, bool):
                raise ValueError("versionNumber")
        except (ValueError, KeyError, TypeError) as e:
            log(heartbeat_line(now, "?", "?", "bad-request", f"body: {e}"))
            return _refusal(400, "malformed heartbeat")

        auth = request.headers.get("Authorization", "")
        try:
            if not auth.startswith("Bearer "):
                raise TokenRefused("missing bearer token")
            verify_heartbeat_token(auth[7:].strip(), self.agent_key, machine_id, self.audiences)
        except TokenRefused as e:
            log(heartbeat_line(now, machine_id, version, "refused", str(e)))
            return _refusal(401, "unauthorized")

        m = self.machines.setdefault(machine_id, Machine(machine_id))
        m.last_seen, m.version, m.peer = now, version, request.remote
        entry = self.state.machine(machine_id)
        if entry is None:
            m.outcome = "unknown-machine"
            log(heartbeat_line(now, machine_id, version, m.outcome,
                               "not in the state file; nothing prescribed"))
            return _refusal(404, f"no desired state for machine {machine_id}")
        m.outcome = "ok"
        data = heartbeat_data(entry, version)
        log(heartbeat_line(now, machine_id, version, m.outcome))
        return web.json_response({"data": data}, dumps=_compact)


def _compact(obj):
    return json.dumps(obj, separators=(",", ":"))


def _refusal(status, text):
    return web.json_response({"error": text}, status=status, dumps=_compact)
