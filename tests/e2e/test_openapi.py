"""docs/openapi.yaml against the agent's real replies: every reply the tests
provoke is documented with its status, media type and body schema, and every
documented reply is provoked."""
import base64
import json
import os

import jsonschema
import pytest
import yaml

from api_helpers import bearer, mint, request, start_api_agent
from conftest import ROOT

DOC = yaml.safe_load((ROOT / "docs" / "openapi.yaml").read_text())
# Replies that need minutes or a broken /proc to provoke.
NOT_PROVOKED = {("/healthz", "get", "503"), ("/healthz", "head", "503"),
                ("/v1/stats", "get", "500"), ("/v1/stats", "head", "500")}


class Checker:
    def __init__(self):
        self.seen = set()
        self.resolver = jsonschema.RefResolver.from_schema(DOC)

    def deref(self, node):
        while "$ref" in node:
            _, node = self.resolver.resolve(node["$ref"])
        return node

    def check(self, reply, method, path):
        op = DOC["paths"][path][method.lower()]
        key = str(reply.status)
        assert key in op["responses"], f"{method} {path}: {reply.status} not documented"
        self.seen.add((path, method.lower(), key))
        documented = self.deref(op["responses"][key])
        content = documented.get("content")
        if not content or method == "HEAD":
            assert reply.body == b"", f"{method} {path} {key}: undocumented body {reply.body!r}"
            return
        media = (reply.header("Content-Type") or "").split(";")[0]
        assert media in content, f"{method} {path} {key}: media type {media}"
        body = reply.body.decode()
        instance = json.loads(body) if media == "application/json" else body
        jsonschema.Draft202012Validator(content[media]["schema"],
                                        resolver=self.resolver).validate(instance)


def call(agent, checker, method, path, token=None, body=b"", headers=(), **params):
    target = path.format(**params)
    hdrs = list(headers)
    if token is not None:
        hdrs.append(bearer(token))
    if body:
        hdrs.append(("Content-Type", "application/json"))
    reply = request(agent.port, method, target, headers=hdrs, body=body, head=method == "HEAD")
    checker.check(reply, method, path)
    return reply


def test_document_matches_the_agent(start_agent, agent_key, plane_key):
    checker = Checker()
    agent = start_api_agent(start_agent, agent_key, plane_key, SHELL="/bin/sh")
    token = mint(plane_key, agent.node)

    for method in ("GET", "HEAD"):
        assert call(agent, checker, method, "/healthz").status == 200
        assert call(agent, checker, method, "/v1/stats", token).status == 200
        assert call(agent, checker, method, "/v1/terminals", token).status == 200
    assert call(agent, checker, "POST", "/v1/reboot", token).status == 202
    assert call(agent, checker, "POST", "/v1/trigger-reconcile", token).status == 202

    created = call(agent, checker, "POST", "/v1/terminals", token, body=b'{"cols":100,"rows":30}')
    assert created.status == 201
    tid = json.loads(created.body)["data"]["id"]
    assert [t["id"] for t in json.loads(call(agent, checker, "GET", "/v1/terminals",
                                             token).body)["data"]] == [tid]
    key = base64.b64encode(os.urandom(16)).decode()
    upgrade = [("Connection", "Upgrade"), ("Upgrade", "websocket"),
               ("Sec-WebSocket-Version", "13"), ("Sec-WebSocket-Key", key)]
    assert call(agent, checker, "GET", "/v1/terminals/{id}/ws", token, id=tid).status == 426
    assert call(agent, checker, "GET", "/v1/terminals/{id}/ws", token, headers=upgrade,
                id=tid).status == 101
    assert call(agent, checker, "DELETE", "/v1/terminals/{id}", token, id=tid).status == 204
    assert call(agent, checker, "DELETE", "/v1/terminals/{id}", token, id=tid).status == 404

    # Every /v1 operation, without a token and with a refused one.
    for path, ops in DOC["paths"].items():
        if not path.startswith("/v1"):
            continue
        for method in ops:
            for bad in (None, "garbage"):
                reply = call(agent, checker, method.upper(), path, bad, id="x")
                assert reply.status == 401

    # The agent's own failures: no reboot command, no shell.
    broken = start_api_agent(start_agent, agent_key, plane_key, PATH="/nonexistent",
                             SHELL="/nonexistent/shell")
    token = mint(plane_key, broken.node)
    assert call(broken, checker, "POST", "/v1/reboot", token).status == 500
    assert call(broken, checker, "POST", "/v1/terminals", token).status == 500

    documented = {(p, m, s) for p, ops in DOC["paths"].items() for m, op in ops.items()
                  for s in op["responses"]}
    assert documented - NOT_PROVOKED - checker.seen == set()
    assert checker.seen <= documented
