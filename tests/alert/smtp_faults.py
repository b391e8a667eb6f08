"""An SMTP server that fails where a real one cannot be made to (mail transport tests).

Speaks plain SMTP (greeting, EHLO/HELO, MAIL, RCPT, DATA with dot-stuffing, RSET, NOOP,
QUIT) on 127.0.0.1 and shows one fault per run:

  silent-after-data   reads the whole message up to the final "." and never answers it
  close-after-data    reads the whole message and closes the connection without an answer
  close-in-data       answers DATA with 354, reads a part of the message and closes

Each message it read completely is written to DIR/N.eml. Prints "READY <port>" on standard
output and serves until standard input closes.

  smtp_faults.py DIR MODE
"""
import os
import socket
import sys
import threading


def serve(conn, folder, mode, counter):
    f = conn.makefile("rb")

    def send(line):
        conn.sendall(line.encode() + b"\r\n")

    try:
        send("220 localhost ESMTP fault stand-in")
        while True:
            raw = f.readline()
            if not raw:
                return
            cmd = raw.decode("utf-8", "replace").rstrip("\r\n")
            verb = cmd.split(" ", 1)[0].upper()
            if verb == "EHLO":
                send("250-localhost")
                send("250-8BITMIME")
                send("250 SIZE 10485760")
            elif verb == "HELO":
                send("250 localhost")
            elif verb in ("MAIL", "RCPT", "RSET", "NOOP"):
                send("250 OK")
            elif verb == "QUIT":
                send("221 Bye")
                return
            elif verb == "DATA":
                send("354 End data with <CR><LF>.<CR><LF>")
                body = bytearray()
                while True:
                    line = f.readline()
                    if not line:
                        return
                    if mode == "close-in-data" and len(body) > 200:
                        return
                    if line == b".\r\n":
                        break
                    if line.startswith(b".."):
                        line = line[1:]
                    body += line
                with counter["lock"]:
                    counter["n"] += 1
                    n = counter["n"]
                with open(os.path.join(folder, "%d.eml" % n), "wb") as out:
                    out.write(bytes(body))
                if mode == "close-after-data":
                    return
                # silent-after-data: hold the connection open without a word until the
                # client gives up.
                while f.readline():
                    pass
                return
            else:
                send("502 Command not implemented")
    except OSError:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    folder, mode = sys.argv[1], sys.argv[2]
    if mode not in ("silent-after-data", "close-after-data", "close-in-data"):
        sys.exit("unknown mode " + mode)
    os.makedirs(folder, exist_ok=True)
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(16)
    counter = {"n": 0, "lock": threading.Lock()}

    def accept():
        while True:
            try:
                c, _ = ls.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(c, folder, mode, counter), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    print("READY %d" % ls.getsockname()[1], flush=True)
    sys.stdin.read()
    ls.close()


if __name__ == "__main__":
    main()
