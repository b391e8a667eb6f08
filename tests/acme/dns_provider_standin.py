#!/usr/bin/python3
"""Stand-in for the DNS providers' HTTP APIs (Cloudflare v4, Hetzner DNS v1, DigitalOcean v2,
GoDaddy v1, OVH 1.0) over HTTPS, for tests. It checks each provider's credentials (the OVH
request signature against its own /auth/time clock), keeps TXT records per name and mirrors
them into pebble-challtestsrv (/set-txt, /clear-txt), where pebble and the resolvers read them.

Zones: the names given with --zone. Faults for tests: a zone search for a name beginning with
"deny." answers 401; creating a record in a zone beginning with "big." answers 500 with a body
of 5,000 bytes. GET /_state answers the records, the counts and the request log.
"""
import argparse
import hashlib
import json
import ssl
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

OVH_CLOCK_OFFSET = 1000  # the provider's clock runs ahead; only an aligned client passes

lock = threading.Lock()
records = {}  # fqdn -> list of {"id", "value"}
state = {"created": 0, "deleted": 0, "log": [], "refused": []}
next_id = [100]


def push(fqdn):
    """Mirrors the TXT values of one name into the mock DNS."""
    base = ARGS.challtestsrv
    req = urllib.request.Request(base + "/clear-txt", data=json.dumps({"host": fqdn + "."}).encode())
    urllib.request.urlopen(req, timeout=5).read()
    for r in records.get(fqdn, []):
        body = json.dumps({"host": fqdn + ".", "value": r["value"]}).encode()
        urllib.request.urlopen(urllib.request.Request(base + "/set-txt", data=body), timeout=5).read()


def add(fqdn, value):
    with lock:
        next_id[0] += 1
        rid = next_id[0]
        records.setdefault(fqdn, []).append({"id": rid, "value": value})
        state["created"] += 1
        push(fqdn)
        return rid


def remove(pred):
    with lock:
        for fqdn in list(records):
            keep = [r for r in records[fqdn] if not pred(fqdn, r)]
            gone = len(records[fqdn]) - len(keep)
            if gone:
                state["deleted"] += gone
                records[fqdn] = keep
                push(fqdn)


def zone_of(name):
    return name if name in ARGS.zone else None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def answer(self, status, body=b"", ctype="application/json"):
        if not isinstance(body, bytes):
            body = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def handle_any(self, method):
        u = urlsplit(self.path)
        path, q = u.path, parse_qs(u.query)
        raw = self.body()
        if path != "/_state":
            with lock:
                state["log"].append(method + " " + self.path)
        if path == "/_state":
            with lock:
                return self.answer(200, {"records": {k: [r["value"] for r in v] for k, v in records.items() if v},
                                         **state})
        if path.startswith("/client/v4/"):
            return self.cloudflare(method, path, q, raw)
        if path.startswith("/api/v1/"):
            return self.hetzner(method, path, q, raw)
        if path.startswith("/v2/"):
            return self.digitalocean(method, path, raw)
        if path.startswith("/v1/"):
            return self.godaddy(method, path, raw)
        if path.startswith("/1.0/"):
            return self.ovh(method, path, raw)
        self.answer(404, {"error": "not found"})

    def refuse(self, who):
        with lock:
            state["refused"].append(who)
        self.answer(401, {"message": "unauthorized"})

    # --- Cloudflare ---
    def cloudflare(self, method, path, q, raw):
        if self.headers.get("Authorization") != "Bearer " + CONF["CF_Token"]:
            return self.refuse("cloudflare")
        parts = path.split("/")  # ['', 'client', 'v4', 'zones', id, 'dns_records', rid]
        if method == "GET" and path == "/client/v4/zones":
            name = q.get("name", [""])[0]
            if name.startswith("deny."):
                return self.answer(401, {"success": False})
            z = zone_of(name)
            return self.answer(200, {"result": [{"id": "cf-" + z, "name": z}] if z else []})
        if method == "POST" and len(parts) == 6 and parts[5] == "dns_records":
            zone = parts[4][3:]
            if zone.startswith("big."):
                return self.answer(500, b"x" * 5000, "text/plain")
            rec = json.loads(raw)
            rid = add(rec["name"], rec["content"])
            return self.answer(200, {"result": {"id": "cfr-%d" % rid}})
        if method == "DELETE" and len(parts) == 7:
            rid = int(parts[6][4:])
            remove(lambda f, r: r["id"] == rid)
            return self.answer(200, {"result": {"id": parts[6]}})
        self.answer(404, {})

    # --- Hetzner ---
    def hetzner(self, method, path, q, raw):
        if self.headers.get("Auth-API-Token") != CONF["HETZNER_Token"]:
            return self.refuse("hetzner")
        if method == "GET" and path == "/api/v1/zones":
            name = q.get("name", [""])[0]
            if name.startswith("deny."):
                return self.answer(401, {"error": {"message": "invalid token"}})
            z = zone_of(name)
            return self.answer(200, {"zones": [{"id": "hz-" + z, "name": z}] if z else []})
        if method == "POST" and path == "/api/v1/records":
            rec = json.loads(raw)
            zone = rec["zone_id"][3:]
            rid = add(rec["name"] + "." + zone, rec["value"])
            return self.answer(200, {"record": {"id": "hzr-%d" % rid}})
        if method == "DELETE" and path.startswith("/api/v1/records/"):
            rid = int(path.rsplit("/", 1)[1][4:])
            remove(lambda f, r: r["id"] == rid)
            return self.answer(200, b"", "text/plain")
        self.answer(404, {})

    # --- DigitalOcean ---
    def digitalocean(self, method, path, raw):
        if self.headers.get("Authorization") != "Bearer " + CONF["DO_API_KEY"]:
            return self.refuse("digitalocean")
        parts = path.split("/")  # ['', 'v2', 'domains', zone, 'records', id]
        if len(parts) < 4 or parts[2] != "domains":
            return self.answer(404, {})
        zone = unquote(parts[3])
        if method == "GET" and len(parts) == 4:
            if zone.startswith("deny."):
                return self.answer(401, {"id": "unauthorized"})
            if zone_of(zone):
                return self.answer(200, {"domain": {"name": zone}})
            return self.answer(404, {"id": "not_found"})
        if method == "POST" and len(parts) == 5:
            rec = json.loads(raw)
            rid = add(rec["name"] + "." + zone, rec["data"])
            return self.answer(201, {"domain_record": {"id": rid, "type": "TXT"}})
        if method == "DELETE" and len(parts) == 6:
            rid = int(parts[5])
            remove(lambda f, r: r["id"] == rid)
            return self.answer(204)
        self.answer(404, {})

    # --- GoDaddy ---
    def godaddy(self, method, path, raw):
        if self.headers.get("Authorization") != "sso-key %s:%s" % (CONF["GD_Key"], CONF["GD_Secret"]):
            return self.refuse("godaddy")
        parts = path.split("/")  # ['', 'v1', 'domains', zone, 'records', 'TXT', name]
        zone = unquote(parts[3]) if len(parts) > 3 else ""
        if method == "GET" and len(parts) == 4:
            if zone.startswith("deny."):
                return self.answer(401, {"code": "UNABLE_TO_AUTHENTICATE"})
            return self.answer(200 if zone_of(zone) else 404, {"domain": zone})
        if method == "PATCH" and len(parts) == 5:
            for rec in json.loads(raw):
                add(rec["name"] + "." + zone, rec["data"])
            return self.answer(200, b"", "text/plain")
        if len(parts) == 7 and parts[5] == "TXT":
            fqdn = unquote(parts[6]) + "." + zone
            if method == "GET":
                with lock:
                    return self.answer(200, [{"data": r["value"], "name": unquote(parts[6]), "ttl": 600,
                                              "type": "TXT"} for r in records.get(fqdn, [])])
            if method == "PUT":
                keep = [r["data"] for r in json.loads(raw)]
                remove(lambda f, r: f == fqdn and r["value"] not in keep)
                return self.answer(200, b"", "text/plain")
            if method == "DELETE":
                remove(lambda f, r: f == fqdn)
                return self.answer(204)
        self.answer(404, {})

    # --- OVH ---
    def ovh(self, method, path, raw):
        now = int(time.time()) + OVH_CLOCK_OFFSET
        if path == "/1.0/auth/time":
            if self.headers.get("X-Ovh-Application") is not None:
                return self.answer(400, {"message": "unexpected header"})
            return self.answer(200, str(now).encode(), "text/plain")
        ts = self.headers.get("X-Ovh-Timestamp", "")
        url = "https://" + self.headers.get("Host", "") + self.path
        want = "$1$" + hashlib.sha1("+".join([CONF["OVH_APP_SECRET"], CONF["OVH_CONSUMER_KEY"], method, url,
                                              raw.decode(), ts]).encode()).hexdigest()
        if (self.headers.get("X-Ovh-Application") != CONF["OVH_APP_KEY"]
                or self.headers.get("X-Ovh-Consumer") != CONF["OVH_CONSUMER_KEY"]
                or self.headers.get("X-Ovh-Signature") != want or not ts.isdigit() or abs(int(ts) - now) > 30):
            return self.refuse("ovh")
        parts = path.split("/")  # ['', '1.0', 'domain', 'zone', zone, 'record', id]
        if method == "GET" and path == "/1.0/domain/zone":
            return self.answer(200, sorted(ARGS.zone))
        zone = unquote(parts[4]) if len(parts) > 4 else ""
        if method == "POST" and len(parts) == 6 and parts[5] == "record":
            rec = json.loads(raw)
            rid = add(rec["subDomain"] + "." + zone, rec["target"])
            return self.answer(200, {"id": rid, "zone": zone})
        if method == "POST" and len(parts) == 6 and parts[5] == "refresh":
            return self.answer(200, b"null")
        if method == "DELETE" and len(parts) == 7:
            rid = int(parts[6])
            remove(lambda f, r: r["id"] == rid)
            return self.answer(200, b"null")
        self.answer(404, {})

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_PATCH(self):
        self.handle_any("PATCH")

    def do_DELETE(self):
        self.handle_any("DELETE")


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--listen", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--creds", required=True, help="JSON object of the accepted credentials")
    p.add_argument("--challtestsrv", default="http://127.0.0.1:8055")
    p.add_argument("--zone", action="append", default=[])
    ARGS = p.parse_args()
    CONF = json.loads(open(ARGS.creds).read())
    srv = ThreadingHTTPServer((ARGS.listen, ARGS.port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(ARGS.cert, ARGS.key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("ready", flush=True)
    srv.serve_forever()
