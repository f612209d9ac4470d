#!/usr/bin/python3
"""An independent AWS Signature Version 4 signer for the S3 tests (Debian's python3-botocore).

Reads {"cases": [...]} as JSON on standard input and prints one JSON result per case, in order:
header cases give the canonical request and the Authorization value, presign cases the URL.
Every case carries its own fixed UTC time, so both signers see the same clock.
"""
import datetime
import json
import sys
import urllib.parse

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


class FixedClock:
    now = None

    class datetime(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return FixedClock.now

        @classmethod
        def now(cls, tz=None):
            return FixedClock.now


# Older releases read datetime.datetime.utcnow(), newer ones get_current_datetime().
botocore.auth.datetime = FixedClock
if hasattr(botocore.auth, "get_current_datetime"):
    botocore.auth.get_current_datetime = lambda: FixedClock.now


class HeaderSigner(botocore.auth.S3SigV4Auth):
    """S3's header signer with the payload hash the case names (ours picks it by body kind)."""

    def __init__(self, credentials, region, payload_hash):
        super().__init__(credentials, "s3", region)
        self.payload_hash = payload_hash

    def payload(self, request):
        return self.payload_hash

    def canonical_request(self, request):
        self.last_canonical = super().canonical_request(request)
        return self.last_canonical


def sign(case):
    FixedClock.now = datetime.datetime.strptime(case["time"], "%Y%m%dT%H%M%SZ")
    credentials = Credentials(case["access"], case["secret"])
    params = {name: value for name, value in case.get("params", [])}
    url = case["base"] + "/" + urllib.parse.quote(case["key"], safe="/~")
    if case["kind"] == "presign":
        request = AWSRequest(method="GET", url=url, params=params)
        botocore.auth.S3SigV4QueryAuth(credentials, "s3", case["region"], expires=case["expires"]).add_auth(request)
        return {"url": request.url}
    headers = {name: value for name, value in case.get("headers", [])}
    request = AWSRequest(method=case["method"], url=url, headers=headers, params=params)
    signer = HeaderSigner(credentials, case["region"], case["payload_hash"])
    signer.add_auth(request)
    return {
        "canonical": signer.last_canonical,
        "authorization": request.headers["Authorization"],
    }


def main():
    cases = json.load(sys.stdin)["cases"]
    json.dump({"results": [sign(c) for c in cases]}, sys.stdout)


main()
