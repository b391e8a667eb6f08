#!/usr/bin/python3
# Small peers of the network-tool tests, on loopback:
#   HTTP on HTTP_PORT
#     /hop/N     N > 0: 302 to /hop/N-1; N = 0: 200 "angekommen"
#     /big       200 with a body of 2,000,000 bytes
#     /markup    200 whose Server header holds markup
#     /ip        200 with the text of IP_ANSWER (a public-address service)
#     /ip/TEXT   200 with TEXT (another such service)
#   whois on WHOIS_PORT: answers every query with three lines naming it.
import http.server
import socketserver
import sys
import threading

HTTP_PORT = int(sys.argv[1])
WHOIS_PORT = int(sys.argv[2])
IP_ANSWER = sys.argv[3] if len(sys.argv) > 3 else "10.0.0.99"
MARKUP = '<img src=x onerror="alert(1)">nginx'


class Web(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def version_string(self):
        return MARKUP if self.path == "/markup" else "diag-peer"

    def reply(self, code, body, headers=()):
        self.send_response(code)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.startswith("/hop/"):
            n = int(self.path[5:])
            if n > 0:
                self.reply(302, b"", [("Location", "/hop/%d" % (n - 1))])
            else:
                self.reply(200, b"angekommen", [("X-Frame-Options", "DENY")])
        elif self.path == "/big":
            self.reply(200, b"x" * 2000000)
        elif self.path == "/markup":
            self.reply(200, b"<b>fett</b>")
        elif self.path == "/ip":
            self.reply(200, IP_ANSWER.encode() + b"\n")
        elif self.path.startswith("/ip/"):
            self.reply(200, self.path[4:].encode() + b"\n")
        else:
            self.reply(404, b"nicht hier")

    def log_message(self, *args):
        pass


class Whois(socketserver.StreamRequestHandler):
    def handle(self):
        q = self.rfile.readline().decode(errors="replace").strip()
        self.wfile.write(("%% diag whois\r\ndomain: %s\r\nstatus: active\r\n" % q).encode())


class Threaded(socketserver.ThreadingMixIn, http.server.HTTPServer):
    allow_reuse_address = True
    daemon_threads = True


class ThreadedTCP(socketserver.ThreadingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
    daemon_threads = True


web = Threaded(("127.0.0.1", HTTP_PORT), Web)
whois = ThreadedTCP(("127.0.0.1", WHOIS_PORT), Whois)
threading.Thread(target=whois.serve_forever, daemon=True).start()
print("ready", flush=True)
web.serve_forever()
