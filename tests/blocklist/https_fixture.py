#!/usr/bin/python3
"""Loopback HTTPS stand-in for the registry statistics servers and the blocklist feed servers.

Makes a test CA and one server certificate for every host name given (ca.pem in the root folder),
then answers GET requests from files: ROOT/files/<host><path>. A missing file is 404. Beside a
file, optional sidecars change the answer:
  <file>.status    a status code to send with the body
  <file>.redirect  a Location to answer 302 with
  <file>.repeat    "<bytes> <line>": stream that many bytes made of the line repeated
Each request is appended to ROOT/requests.log as "<host> <path> <user-agent>".
Usage: https_fixture.py ROOT HOST...   (prints the port on the first line of ROOT/port)
"""
import datetime
import http.server
import os
import ssl
import sys
import threading

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

root = sys.argv[1]
hosts = sys.argv[2:]


def make_certs():
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "dodive test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False,
                                       encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    leaf = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, hosts[0])]))
            .issuer_name(ca_name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(h) for h in hosts]),
                           critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    with open(os.path.join(root, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(root, "server.pem"), "wb") as f:
        f.write(leaf.public_bytes(serialization.Encoding.PEM))
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        host = (self.headers.get("Host") or "").split(":")[0]
        with log_lock:
            with open(os.path.join(root, "requests.log"), "a") as f:
                f.write("%s %s %s\n" % (host, self.path, self.headers.get("User-Agent", "")))
        path = os.path.normpath(os.path.join(root, "files", host + self.path.split("?")[0]))
        if not path.startswith(os.path.join(root, "files") + os.sep):
            return self.answer(400, b"bad path")
        if os.path.exists(path + ".redirect"):
            with open(path + ".redirect") as f:
                loc = f.read().strip()
            self.send_response(302)
            self.send_header("Location", loc)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if os.path.exists(path + ".repeat"):
            with open(path + ".repeat") as f:
                size, line = f.read().split(" ", 1)
            size = int(size)
            chunk = (line.encode() * (65536 // len(line) + 1))[:65536]
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            sent = 0
            try:
                while sent < size:
                    part = chunk[:min(len(chunk), size - sent)]
                    self.wfile.write(part)
                    sent += len(part)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
            return
        if not os.path.isfile(path):
            return self.answer(404, b"404 Not Found\n")
        status = 200
        if os.path.exists(path + ".status"):
            with open(path + ".status") as f:
                status = int(f.read().strip())
        with open(path, "rb") as f:
            body = f.read()
        self.answer(status, body)

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    make_certs()
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(root, "server.pem"))
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    with open(os.path.join(root, "port.tmp"), "w") as f:
        f.write("%d\n" % srv.server_address[1])
    os.rename(os.path.join(root, "port.tmp"), os.path.join(root, "port"))
    srv.serve_forever()


main()
