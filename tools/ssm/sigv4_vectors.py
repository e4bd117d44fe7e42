#!/usr/bin/python3
"""SigV4 reference values from python3-botocore's signer, one JSON line per case:
{"name", "method", "path", "headers" [[name, value]...], "payload", "region", "service",
 "amz_date", "key_id", "secret", "token", "canonical", "string_to_sign", "signature"}."""

import json

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

CASES = [
    ("parameter page", "POST", "/", [("Host", "ssm.eu-west-1.amazonaws.com"),
                                      ("Content-Type", "application/x-amz-json-1.1"),
                                      ("X-Amz-Date", "20240102T030405Z"),
                                      ("X-Amz-Target", "AmazonSSM.GetParametersByPath")],
     '{"Path":"/qz/agent/","WithDecryption":true}', "eu-west-1", "ssm", None),
    ("session token and port", "POST", "/", [("Host", "127.0.0.1:40443"),
                                             ("Content-Type", "application/x-amz-json-1.1"),
                                             ("X-Amz-Date", "20231231T235959Z"),
                                             ("X-Amz-Target", "AmazonSSM.GetParametersByPath"),
                                             ("X-Amz-Security-Token", "FwoGZXIvYXdzE//token+with/signs==")],
     '{"NextToken":"tok/+=","Path":"/a b/","WithDecryption":true}', "us-east-1", "ssm", "FwoGZXIvYXdzE//token+with/signs=="),
    ("blanks in values, empty body", "GET", "/some path/x", [("Host", "example.amazonaws.com"),
                                                            ("X-Amz-Date", "20150830T123600Z"),
                                                            ("My-Header1", "  a   b   c  ")],
     "", "us-east-1", "service", None),
]

for name, method, path, headers, payload, region, service, token in CASES:
    key_id, secret = "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
    host = dict(headers)["Host"]
    req = AWSRequest(method=method, url="https://%s%s" % (host, path), data=payload, headers=dict(headers))
    date = dict(headers)["X-Amz-Date"]
    req.context["timestamp"] = date
    auth = SigV4Auth(Credentials(key_id, secret, token), service, region)
    canonical = auth.canonical_request(req)
    sts = auth.string_to_sign(req, canonical)
    print(json.dumps({"name": name, "method": method, "path": path, "headers": headers, "payload": payload,
                      "region": region, "service": service, "amz_date": date, "key_id": key_id,
                      "secret": secret, "token": token or "", "canonical": canonical,
                      "string_to_sign": sts, "signature": auth.signature(sts, req)}))
