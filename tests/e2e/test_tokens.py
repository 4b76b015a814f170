"""Tokens minted by an independent implementation (PyJWT) against ParseToken,
through the test-only jwt_tool (built under tests/tools; JWT_TOOL overrides
its path)."""
import base64
import hashlib
import hmac
import json
import os
import pathlib
import subprocess
import time

import jwt
import pytest

from api_helpers import ISSUER
from conftest import BUILD

NODE = "node-1"
JWT_TOOL = pathlib.Path(os.environ.get("JWT_TOOL", BUILD / "tests" / "tools" / "jwt_tool"))

pytestmark = pytest.mark.skipif(not JWT_TOOL.exists(), reason=f"{JWT_TOOL} not built")


def _b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def _parse(token, public_pem, tmp_path, audience=NODE):
    key = tmp_path / "plane.pub.pem"
    key.write_text(public_pem)
    out = subprocess.run([str(JWT_TOOL), str(key), audience], input=token.encode(),
                         capture_output=True, timeout=10)
    return out.stdout.decode().strip()


def _claims(**kw):
    now = int(time.time())
    claims = {"iss": ISSUER, "sub": NODE, "aud": [NODE], "exp": now + 60}
    for k, v in kw.items():
        if v is None:
            claims.pop(k, None)
        else:
            claims[k] = v
    return claims


def _rs256(key, **kw):
    return jwt.encode(_claims(**kw), key.private_pem, algorithm="RS256")


def _hs256_with_public_key(key):
    header = _b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    payload = _b64(json.dumps(_claims()).encode())
    mac = hmac.new(key.public_pem.encode(), f"{header}.{payload}".encode(), hashlib.sha256)
    return f"{header}.{payload}.{_b64(mac.digest())}"


def _tampered(key):
    header, _, sig = _rs256(key).split(".")
    return f"{header}.{_b64(json.dumps(_claims(sub='intruder')).encode())}.{sig}"


def NOW():
    return int(time.time())


CASES = {
    "valid": (lambda k, o: _rs256(k), f"ok sub={NODE}"),
    "expired": (lambda k, o: _rs256(k, exp=NOW() - 10), "invalid token"),
    "exp-equal-to-now": (lambda k, o: _rs256(k, exp=NOW()), "invalid token"),
    "no-exp": (lambda k, o: _rs256(k, exp=None), f"ok sub={NODE}"),
    "exp-zero": (lambda k, o: _rs256(k, exp=0), f"ok sub={NODE}"),
    "no-exp-other-key": (lambda k, o: _rs256(o, exp=None), "invalid token"),
    "no-exp-wrong-aud": (lambda k, o: _rs256(k, exp=None, aud=["other"]), "invalid token"),
    "iat-future": (lambda k, o: _rs256(k, iat=NOW() + 30), "error: "),
    "nbf-future": (lambda k, o: _rs256(k, nbf=NOW() + 30), "error: "),
    "iat-nbf-past": (lambda k, o: _rs256(k, iat=NOW() - 5, nbf=NOW() - 5), f"ok sub={NODE}"),
    "aud-string": (lambda k, o: _rs256(k, aud=NODE), f"ok sub={NODE}"),
    "aud-list": (lambda k, o: _rs256(k, aud=["other", NODE]), f"ok sub={NODE}"),
    "aud-list-without": (lambda k, o: _rs256(k, aud=["other"]), "invalid token"),
    "iss-case": (lambda k, o: _rs256(k, iss=ISSUER.upper()), "invalid token"),
    "alg-none": (lambda k, o: jwt.encode(_claims(), None, algorithm="none"), "invalid token"),
    "hs256-public-key-secret": (lambda k, o: _hs256_with_public_key(k), "invalid token"),
    "tampered-payload": (lambda k, o: _tampered(k), "invalid token"),
    "other-key": (lambda k, o: _rs256(o), "invalid token"),
    "surrounding-blanks": (lambda k, o: "  \t" + _rs256(k) + "\n", f"ok sub={NODE}"),
    "kid-header": (lambda k, o: jwt.encode(_claims(), k.private_pem, algorithm="RS256",
                                           headers={"kid": "x"}), f"ok sub={NODE}"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_pyjwt_tokens(name, plane_key, agent_key, tmp_path):
    make, want = CASES[name]
    got = _parse(make(plane_key, agent_key), plane_key.public_pem, tmp_path)
    if want.endswith(": "):
        # Refused, but not as ErrInvalidToken.
        assert got.startswith(want) and got != "invalid token", got
    else:
        assert got == want


def test_spki_public_key_refused(plane_key, tmp_path):
    from cryptography.hazmat.primitives import serialization

    spki = plane_key.key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    got = _parse(_rs256(plane_key), spki, tmp_path)
    assert got == "error: failed to decode PEM block containing public key"
