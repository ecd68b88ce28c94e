#!/usr/bin/env python3
"""Loopback DNS-over-HTTPS test server (RFC 8484), built on tls_test_server.py.

  doh_test_server.py --cert leaf.pem --key leaf.key --script script.json --log queries.jsonl \
      --port-file port.txt [--bind 127.0.0.2]

The DNS messages are parsed and built here by hand (struct), independently of the library's own
DNS codec. It answers POST /dns-query (application/dns-message) and GET /dns-query?dns=<base64url>.
The script (a JSON file, re-read when it changes) maps query names to answers:

  {"names": {"_kavro-verify.us.test": {"records": [{"type": "TXT", "strings": ["v=kavro2 ..."]}]}},
   "default": {"rcode": 3}}

An answer: {"rcode": 0, "records": [...], "status": 200, "delay_ms": 0, "hang": false, "ttl": 60,
"pad_bytes": 0}; "pad_bytes" sends that many zero bytes after the message (an oversized body).
A record: {"type": "TXT", "strings": ["text", ...], "strings_b64": ["raw bytes", ...]} or
{"type": "CNAME", "target": "name.example"}. Every query is appended to --log as
{"method", "path", "qname", "qtype", "id", "sni", "tls_version", "time"}.
"""

import argparse
import base64
import os
import ssl
import struct
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tls_test_server as kit  # noqa: E402


def read_name(msg, pos):
    labels = []
    jumps = 0
    end = None
    while True:
        length = msg[pos]
        if length & 0xC0 == 0xC0:
            if end is None:
                end = pos + 2
            pos = ((length & 0x3F) << 8) | msg[pos + 1]
            jumps += 1
            if jumps > 20:
                raise ValueError("compression loop")
            continue
        pos += 1
        if length == 0:
            break
        labels.append(msg[pos:pos + length].decode("ascii", "replace"))
        pos += length
    return ".".join(labels), (end if end is not None else pos)


def parse_query(msg):
    qid, flags, qdcount = struct.unpack(">HHH", msg[:6])
    if qdcount != 1:
        raise ValueError("one question expected")
    qname, pos = read_name(msg, 12)
    qtype, qclass = struct.unpack(">HH", msg[pos:pos + 4])
    return qid, flags, qname, qtype, qclass, msg[12:pos + 4]


def encode_name(name):
    out = b""
    for label in [l for l in name.split(".") if l]:
        raw = label.encode("ascii")
        out += bytes([len(raw)]) + raw
    return out + b"\x00"


def build_response(qid, question, answer):
    rcode = answer.get("rcode", 0)
    ttl = answer.get("ttl", 60)
    rrs = b""
    count = 0
    for rec in answer.get("records", []):
        if rec["type"] == "TXT":
            rtype = 16
            strings = [s.encode("utf-8") for s in rec.get("strings", [])]
            strings += [base64.b64decode(s) for s in rec.get("strings_b64", [])]
            rdata = b"".join(bytes([len(s)]) + s for s in strings)
        elif rec["type"] == "CNAME":
            rtype = 5
            rdata = encode_name(rec["target"])
        else:
            raise ValueError("unknown record type " + rec["type"])
        # Owner: a compression pointer to the question name at offset 12.
        rrs += struct.pack(">HHHIH", 0xC00C, rtype, 1, ttl, len(rdata)) + rdata
        count += 1
    header = struct.pack(">HHHHHH", qid, 0x8180 | rcode, 1, count, 0, 0)
    return header + question + rrs


class DohHandler(kit.ScriptedHandler):
    def _answer_for(self, qname):
        script = self.server.script
        with script.lock:
            script._reload()
            data = script.data
        return data.get("names", {}).get(qname, data.get("default", {"rcode": 3}))

    def _handle(self):
        sni, version = self._tls_info()
        if self.command == "POST":
            length = int(self.headers.get("Content-Length") or 0)
            wire = self.rfile.read(length) if length else b""
        else:
            query = urllib.parse.urlparse(self.path).query
            param = urllib.parse.parse_qs(query).get("dns", [""])[0]
            wire = base64.urlsafe_b64decode(param + "=" * (-len(param) % 4))
        try:
            qid, _flags, qname, qtype, _qclass, question = parse_query(wire)
        except (ValueError, IndexError, struct.error):
            kit.append_json_line(self.server.log_path, {"method": self.command, "path": self.path, "qname": None,
                                                        "sni": sni, "tls_version": version, "time": time.time()})
            self.send_response_only(400)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        kit.append_json_line(self.server.log_path, {
            "method": self.command, "path": self.path, "qname": qname, "qtype": qtype, "id": qid,
            "content_type": self.headers.get("Content-Type"), "sni": sni, "tls_version": version,
            "time": time.time()})
        answer = self._answer_for(qname)
        if answer.get("hang") or answer.get("delay_ms") or answer.get("close"):
            # Reuse the kit's hang / delay / close handling; a delayed answer then goes on below.
            if answer.get("hang") or answer.get("close"):
                self.answer(answer, wire)
                return
            time.sleep(answer["delay_ms"] / 1000.0)
        payload = build_response(qid, question, answer)
        pad = answer.get("pad_bytes", 0)
        self.send_response_only(answer.get("status", 200))
        self.send_header("Content-Type", "application/dns-message")
        self.send_header("Content-Length", str(len(payload) + pad))
        self.end_headers()
        try:
            self.wfile.write(payload)
            for block in kit.body_blocks([(b"\0", pad)]):
                self.wfile.write(block)
            self.wfile.flush()
        except OSError:
            self.close_connection = True

    do_GET = _handle
    do_POST = _handle


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--script", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--port-file", required=True)
    args = p.parse_args()
    if not args.bind.startswith("127."):
        sys.exit("loopback addresses only")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.sni_callback = lambda sock, name, _ctx: setattr(sock, "kavro_sni", name)
    server = kit.ScriptedTlsServer(args.bind, ctx, kit.Script(args.script), args.log, handler=DohHandler)
    kit.write_port(args.port_file, server.server_address[1])
    try:
        server.serve_forever(poll_interval=0.05)
    finally:
        server.stopping = True


if __name__ == "__main__":
    main()
