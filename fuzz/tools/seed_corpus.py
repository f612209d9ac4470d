#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ from the project's own tests: the string
literals (raw and plain) of the test files that exercise each target's decoders, plus a few binary
inputs built the way the tests build them. Run from the source root; existing files are kept."""
import hashlib, hmac, os, re, struct, sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

SOURCES = {
    "json_fuzz": ["core/tests/json_test.cpp"],
    "envelope_fuzz": ["signal/tests/message_test.cpp", "signal/tests/offer_test.cpp", "signal/tests/payload_records_test.cpp",
                      "signal/tests/stats_test.cpp", "signal/tests/limits_test.cpp", "signal/tests/tag_event_test.cpp",
                      "signal-server/tests/join_test.cpp"],
    "text_fields_fuzz": ["nat/tests/ice_url_test.cpp", "signal-server/tests/policy_test.cpp",
                         "signal-server/tests/proxy_test.cpp"],
    "auth_header_fuzz": ["signal-server/tests/auth_config_test.cpp", "signal-server/tests/proxy_test.cpp"],
    "hub_stream_header_fuzz": ["signal-server/tests/speedtest_tcp_test.cpp", "signal-server/tests/cloud_quic_test.cpp",
                               "signal-server/tests/speedtest_quic_test.cpp"],
    "peer_records_fuzz": ["agent/catalog/tests/peer_records_test.cpp", "agent/receive/tests/receive_checks_test.cpp",
                          "agent/control/tests/control_records_test.cpp", "agent/fec/tests/fec_test.cpp"],
    "resume_sidecar_fuzz": ["agent/sink/tests/resume_test.cpp"],
    "ledger_fuzz": ["agent/ledger/tests/ledger_test.cpp"],
    "sign_in_fuzz": ["core/tests/auth_records_test.cpp", "core/tests/auth_provider_test.cpp"],
    "sealed_file_fuzz": ["core/tests/secrets_test.cpp"],
    "hub_http_fuzz": ["signal-server/tests/route_table_test.cpp"],
}

RAW = re.compile(r'R"(\w*)\((.*?)\)\1"', re.S)
PLAIN = re.compile(r'"((?:[^"\\\n]|\\.)*)"')


def unescape(s):
    try:
        return s.encode("latin-1", "backslashreplace").decode("unicode_escape").encode("latin-1", "replace")
    except Exception:
        return s.encode()


def literals(path):
    text = open(os.path.join(ROOT, path), encoding="utf-8", errors="replace").read()
    out = [m.group(2).encode() for m in RAW.finditer(text)]
    stripped = RAW.sub("", text)
    out += [unescape(m.group(1)) for m in PLAIN.finditer(stripped) if len(m.group(1)) >= 2]
    return out


def put(target, data, name=None):
    d = os.path.join(ROOT, "fuzz", "corpus", target)
    os.makedirs(d, exist_ok=True)
    name = name or "seed-" + hashlib.sha1(data).hexdigest()[:16]
    p = os.path.join(d, name)
    if not os.path.exists(p):
        open(p, "wb").write(data)


def binary_seeds():
    token = bytes(range(0x20, 0x40))
    # Carrier preamble ("QRNT", version, kind, index, token) and relay handshake / header.
    for kind, index in ((0, 0), (0, 3), (1, 7)):
        put("client_datagram_fuzz", b"\x00" + b"QRNT" + bytes([1, kind]) + struct.pack(">H", index) + token)
    for role in (0, 1):
        put("hub_stream_header_fuzz", b"QRNR" + bytes([1, role]) + token)
    # LAN beacon body (the harness adds the tag in odd modes): magic, version 3, advertises, window,
    # compat, capability, fingerprint, address list.
    fp = b"sha-256 AB:CD:EF"
    addrs = b"192.168.1.5:40000,[fe80::1]:40000"
    body = b"QRNL" + bytes([3, 1]) + struct.pack(">Q", 1_000_000) + bytes([1, 1]) + bytes([len(fp)]) + fp + bytes([len(addrs)]) + addrs
    put("client_datagram_fuzz", b"\x05" + body)
    # FEC datagram: 0xFD, the harness's nonce, index, SBN, ESI, a 1024-byte symbol.
    nonce = bytes(0x51 + i for i in range(16))
    put("client_datagram_fuzz", b"\x00" + b"\xfd" + nonce + struct.pack(">Q", 5) + b"\x00" + b"\x00\x00\x02" + bytes(1024))
    # Peer frames: control frames, chunk frames, stream tags, uvarints (mode byte, piece byte, stream).
    ctrl = lambda k, b: bytes([k]) + struct.pack(">I", len(b)) + b
    hello = b'{"version":1,"transferId":"t","manifest":{},"streams":1}'
    put("frame_fuzz", b"\x00\x03" + ctrl(1, hello) + ctrl(6, b"{}") + ctrl(12, b""))
    chunk = lambda n: bytes([n]) + struct.pack(">Q", 9) + bytes(range(32)) + bytes(n)
    put("frame_fuzz", b"\x05\x07" + chunk(20) + chunk(0))
    tagged = lambda n: bytes([n]) + struct.pack(">Q", 9) + b"\x01" + bytes(range(32)) + bytes(n)
    put("frame_fuzz", bytes([0b01010101]) + b"\x01" + chunk(3) + tagged(4) + chunk(1) + tagged(0))
    put("frame_fuzz", b"\x0a\x02" + bytes(range(16)) + ctrl(2, b"[]") + bytes(16))
    put("frame_fuzz", b"\xff\x00" + b"\x80\x01" + b"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01" + b"\x00" + b"\x7f")
    # The known fault: a header declaring 16 MiB followed by a few bytes.
    put("frame_fuzz", b"\x00\x0f" + b"\x07\x01\x00\x00\x00" + b"abc", "regress-declared-16mib-body")
    # Chunking-value layer: file index, count, values.
    put("peer_records_fuzz", struct.pack(">II", 0, 2) + bytes(64))
    # Hub requests as the tests send them (first byte: the read piece size).
    reqs = [
        b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        b"GET /healthz HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 203.0.113.9, 127.0.0.1\r\nX-Real-IP: 198.51.100.2\r\n\r\n",
        b"POST /api/v1/rooms HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nAuthorization: Bearer abc.def.ghi\r\n"
        b"Content-Length: 2\r\n\r\n{}",
        b"GET /admin/history?sub=a%20b&limit=10&cursor=x+y HTTP/1.1\r\nHost: h\r\n\r\n",
        b"HEAD /ws HTTP/1.0\r\n\r\n",
    ]
    for i, r in enumerate(reqs):
        put("hub_http_fuzz", bytes([i * 13 % 64]) + r)
    # Credentials: an Authorization value, NUL, a JWK.
    jwt = b"eyJhbGciOiJSUzI1NiIsImtpZCI6ImsxIn0.eyJpc3MiOiJodHRwczovL2lkLmV4YW1wbGUvcmVhbG1zL3F1YXJuIiwic3ViIjoidSJ9.c2ln"
    put("auth_header_fuzz", b"Bearer " + jwt + b"\x00" + b'{"kty":"RSA","n":"sXch","e":"AQAB"}')
    put("auth_header_fuzz", jwt + b"\x00" + b"203.0.113.7, 10.1.2.3")
    put("auth_header_fuzz", b"2001:db8::1\x00::ffff:192.0.2.1")


# The decoders whose record keys go into each target's libFuzzer dictionary.
DICT_SOURCES = {
    "json_fuzz": [],
    "envelope_fuzz": ["signal/message.cpp", "signal/offer.cpp", "signal/payload_records.cpp", "signal/stats.cpp",
                      "signal/limits.cpp", "signal/tag_event.cpp", "signal-server/signalling/join.cpp"],
    "text_fields_fuzz": ["signal-server/base/policy.cpp", "nat/ice_url.cpp"],
    "auth_header_fuzz": ["signal-server/auth/jwt.cpp", "core/auth/sign_in_records.cpp"],
    "hub_stream_header_fuzz": ["signal-server/planes/speedtest_stream.cpp", "signal-server/planes/speedtest_serve.cpp",
                               "signal-server/planes/cloud_quic_stream.cpp", "signal-server/planes/cloud_quic.cpp"],
    "peer_records_fuzz": ["agent/catalog/peer_records.cpp", "agent/receive/receive_checks.cpp", "agent/control/control_records.cpp",
                          "agent/receive/receive.cpp", "agent/fec/fec_wire.cpp", "agent/catalog/catalog.cpp"],
    "resume_sidecar_fuzz": ["agent/sink/resume.cpp"],
    "ledger_fuzz": ["agent/ledger/ledger.cpp", "agent/ledger/ledger_writer.cpp"],
    "sign_in_fuzz": ["core/auth/sign_in_records.cpp"],
    "sealed_file_fuzz": [],
    "hub_http_fuzz": ["signal-server/http/routes.cpp"],
}
JSON_TOKENS = ['"{"', '"}"', '"["', '"]"', '":"', '","', '"null"', '"true"', '"false"', '"\\\\u0000"', '"1e308"', '"-0"']
KEY = re.compile(r'"([A-Za-z_][A-Za-z0-9_]{1,40})"')


def write_dict(target, files):
    keys = set()
    for f in files:
        p = os.path.join(ROOT, f)
        if os.path.exists(p):
            keys.update(KEY.findall(open(p, encoding="utf-8", errors="replace").read()))
    lines = ["# Keys and words of the records this target reads; generated by fuzz/tools/seed_corpus.py."]
    lines += JSON_TOKENS if target != "hub_http_fuzz" else ['"GET "', '"HTTP/1.1\\x0D\\x0A"', '"\\x0D\\x0A\\x0D\\x0A"', '"%2F"', '"?"', '"&"']
    lines += ['"\\"%s\\""' % k for k in sorted(keys)] if target != "hub_http_fuzz" else ['"%s"' % k for k in sorted(keys)]
    d = os.path.join(ROOT, "fuzz", "dict")
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, target + ".dict"), "w").write("\n".join(lines) + "\n")


def main():
    for target, files in DICT_SOURCES.items():
        write_dict(target, files)
    for target, files in SOURCES.items():
        for f in files:
            if not os.path.exists(os.path.join(ROOT, f)):
                print(f"seed_corpus: {f} missing", file=sys.stderr)
                continue
            for lit in literals(f):
                if len(lit) <= 4096:
                    put(target, lit)
    binary_seeds()


if __name__ == "__main__":
    main()
