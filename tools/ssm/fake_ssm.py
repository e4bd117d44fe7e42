#!/usr/bin/python3
"""Fake AWS Systems Manager parameter store for tests: GetParametersByPath over HTTPS on
loopback, every request's SigV4 signature checked with python3-botocore's signer, plus the
instance-metadata (IMDSv2) and container-credential endpoints on a plain HTTP port.

Usage:
  fake_ssm.py --fixture FILE --cert leaf.pem --key leaf.key
      Serves the parameter store on an HTTPS port and the credential endpoints on an HTTP
      port, both on 127.0.0.1, and prints one JSON line: {"port": N, "meta": M}. Runs until
      killed.
  fake_ssm.py --self-test --cert leaf.pem --key leaf.key --ca ca.pem
      Starts itself in-process and checks it with python3-boto3 (pages, a wrong secret).

Fixture (JSON):
  "keys":       {"AKID": {"secret": "...", "token": "..." (optional)}}  accepted credentials
  "parameters": {"/full/name": "value", ...}
  "page_size":  parameters per page (default 10)
  "deny":       list of paths answered with AccessDeniedException
  "repeat_token": list of paths whose every page says the same NextToken
  "big_page":   list of paths answered with a page above 1 MiB
  "imds":       {"role": "name", "key": "AKID"}  what the metadata service hands out
  "container":  {"token": "auth header value", "key": "AKID"}  the container endpoint (/creds)

The meta port also answers GET /requests: every request seen so far (both ports), oldest
first, as {"port": "ssm"|"meta", "method", "path", "headers", "body"}.
"""

import argparse
import datetime
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

LOCK = threading.Lock()
RECORDS = []
FIXTURE = {}
IMDS_TOKEN = "imds-session-token-1"


def record(port, handler, body):
    with LOCK:
        RECORDS.append({"port": port, "method": handler.command, "path": handler.path,
                        "headers": {k: v for k, v in handler.headers.items()},
                        "body": body.decode("utf-8", "replace")})


def error(handler, status, kind, message):
    body = json.dumps({"__type": kind, "message": message}).encode()
    handler.send_response(status)
    handler.send_header("Content-Type", "application/x-amz-json-1.1")
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def check_signature(handler, body):
    """None when the signature is good, else (kind, message)."""
    auth = handler.headers.get("Authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return ("MissingAuthenticationTokenException", "Missing Authentication Token")
    fields = {}
    for part in auth[len("AWS4-HMAC-SHA256 "):].split(","):
        k, _, v = part.strip().partition("=")
        fields[k] = v
    try:
        akid, date, region, service, term = fields["Credential"].split("/")
        signed = fields["SignedHeaders"].split(";")
        given = fields["Signature"]
    except (KeyError, ValueError):
        return ("IncompleteSignatureException", "malformed Authorization")
    key = FIXTURE.get("keys", {}).get(akid)
    if key is None:
        return ("UnrecognizedClientException", "The security token included in the request is invalid.")
    if key.get("token") and handler.headers.get("X-Amz-Security-Token") != key["token"]:
        return ("UnrecognizedClientException", "The security token included in the request is invalid.")
    for must in ("host", "x-amz-date"):
        if must not in signed:
            return ("IncompleteSignatureException", "%s is not signed" % must)
    headers = {h: handler.headers.get(h, "") for h in signed}
    request = AWSRequest(method=handler.command, url="https://%s%s" % (headers["host"], handler.path),
                         data=body, headers=headers)
    request.context["timestamp"] = handler.headers.get("X-Amz-Date", "")
    signer = SigV4Auth(Credentials(akid, key["secret"], key.get("token")), service, region)
    canonical = signer.canonical_request(request)
    want = signer.signature(signer.string_to_sign(request, canonical), request)
    if want != given or date != request.context["timestamp"][:8] or term != "aws4_request":
        return ("InvalidSignatureException",
                "The request signature we calculated does not match the signature you provided.")
    return None


class SsmHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
        record("ssm", self, body)
        bad = check_signature(self, body)
        if bad:
            return error(self, 400, *bad)
        if self.headers.get("X-Amz-Target") != "AmazonSSM.GetParametersByPath":
            return error(self, 400, "UnknownOperationException", "unknown operation")
        try:
            req = json.loads(body)
        except ValueError:
            return error(self, 400, "SerializationException", "bad JSON")
        path = req.get("Path", "")
        if path in FIXTURE.get("deny", []):
            return error(self, 400, "AccessDeniedException",
                         "User is not authorized to perform: ssm:GetParametersByPath on resource " + path)
        if path in FIXTURE.get("big_page", []):
            page = {"Parameters": [{"Name": path + "big", "Value": "x" * (1 << 20) + "y"}]}
            return self.answer(page)
        names = sorted(n for n in FIXTURE.get("parameters", {})
                       if n.startswith(path) and "/" not in n[len(path):] and n[len(path):])
        size = FIXTURE.get("page_size", 10)
        start = 0
        token = req.get("NextToken")
        if token:
            if not token.startswith("page-"):
                return error(self, 400, "InvalidNextToken", "The specified token is not valid.")
            start = int(token[len("page-"):])
        chunk = names[start:start + size]
        page = {"Parameters": [{"Name": n, "Type": "SecureString" if req.get("WithDecryption") else "String",
                                "Value": FIXTURE["parameters"][n], "Version": 1} for n in chunk]}
        if path in FIXTURE.get("repeat_token", []):
            page["NextToken"] = "page-0"
        elif start + size < len(names):
            page["NextToken"] = "page-%d" % (start + size)
        self.answer(page)

    def answer(self, obj):
        body = json.dumps(obj).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/x-amz-json-1.1")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def creds_of(akid):
    key = FIXTURE["keys"][akid]
    out = {"AccessKeyId": akid, "SecretAccessKey": key["secret"], "Code": "Success",
           "Expiration": (datetime.datetime.utcnow() + datetime.timedelta(hours=1)).strftime("%Y-%m-%dT%H:%M:%SZ")}
    if key.get("token"):
        out["Token"] = key["token"]
    return out


class MetaHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def send(self, status, text):
        body = text.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_PUT(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
        record("meta", self, b"")
        if self.path == "/latest/api/token" and self.headers.get("X-aws-ec2-metadata-token-ttl-seconds"):
            return self.send(200, IMDS_TOKEN)
        self.send(400, "bad token request")

    def do_GET(self):
        if self.path == "/requests":
            with LOCK:
                return self.send(200, json.dumps(RECORDS))
        record("meta", self, b"")
        imds = FIXTURE.get("imds")
        prefix = "/latest/meta-data/iam/security-credentials/"
        if self.path.startswith(prefix) and imds:
            if self.headers.get("X-aws-ec2-metadata-token") != IMDS_TOKEN:
                return self.send(401, "")
            rest = self.path[len(prefix):]
            if rest == "":
                return self.send(200, imds["role"])
            if rest == imds["role"]:
                return self.send(200, json.dumps(creds_of(imds["key"])))
            return self.send(404, "")
        cont = FIXTURE.get("container")
        if self.path == "/creds" and cont:
            if self.headers.get("Authorization") != cont["token"]:
                return self.send(403, "")
            return self.send(200, json.dumps(creds_of(cont["key"])))
        self.send(404, "")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def start(cert, key):
    ssm = Server(("127.0.0.1", 0), SsmHandler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ssm.socket = ctx.wrap_socket(ssm.socket, server_side=True)
    meta = Server(("127.0.0.1", 0), MetaHandler)
    for s in (ssm, meta):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    return ssm, meta


def self_test(args):
    import boto3
    import botocore.exceptions
    FIXTURE.update({
        "keys": {"AKIDSELF": {"secret": "self-secret", "token": "self-token"}},
        "parameters": {"/self/p%02d" % i: "v%d" % i for i in range(25)},
        "page_size": 10,
    })
    ssm, _ = start(args.cert, args.key)
    url = "https://127.0.0.1:%d" % ssm.server_address[1]

    def client(secret):
        return boto3.client("ssm", region_name="eu-west-1", endpoint_url=url, verify=args.ca,
                            aws_access_key_id="AKIDSELF", aws_secret_access_key=secret,
                            aws_session_token="self-token")

    got = {}
    pages = 0
    for page in client("self-secret").get_paginator("get_parameters_by_path").paginate(
            Path="/self/", WithDecryption=True):
        pages += 1
        for p in page["Parameters"]:
            got[p["Name"]] = p["Value"]
    assert pages == 3, pages
    assert got == FIXTURE["parameters"], got
    try:
        client("wrong-secret").get_parameters_by_path(Path="/self/", WithDecryption=True)
        raise AssertionError("a wrong secret was accepted")
    except botocore.exceptions.ClientError as e:
        assert e.response["Error"]["Code"] == "InvalidSignatureException", e.response
    print("fake_ssm self-test: ok")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fixture")
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--ca")
    ap.add_argument("--self-test", action="store_true")
    args = ap.parse_args()
    if args.self_test:
        return self_test(args)
    with open(args.fixture) as f:
        FIXTURE.update(json.load(f))
    ssm, meta = start(args.cert, args.key)
    print(json.dumps({"port": ssm.server_address[1], "meta": meta.server_address[1]}), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
