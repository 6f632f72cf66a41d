"""A loopback https release server for the self-update tests: it serves what a routes file
says, with the certificate and key it is given, and records every request.

    python fake_release.py --port P --cert C --key K --routes R --log L

The routes file (read again for each request) maps a path to an answer:
    {"/latest.json": {"body": "...", "status": 200},
     "/a.zip": {"file": "/tmp/x.zip", "cut": 100, "length": false},
     "/old": {"redirect": "http://127.0.0.1:1/x"}}
"cut" sends only that many bytes of the body and closes; "length": false leaves the length out;
"stall": N sends the head and the body's first "stallAfter" bytes (default none), then nothing
for N seconds before the rest.
Each request is one line of the log: method, path and the Cache-Control header, tab-separated.
"""
import argparse
import http.server
import json
import ssl
import time


def main():
    ap = argparse.ArgumentParser()
    for name in ("--port", "--cert", "--key", "--routes", "--log"):
        ap.add_argument(name, required=True)
    a = ap.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            with open(a.log, "a") as f:
                f.write(f"GET\t{self.path}\t{self.headers.get('Cache-Control', '')}\t{self.headers.get('Range', '')}\n")
            with open(a.routes) as f:
                routes = json.load(f)
            r = routes.get(self.path)
            if r is None:
                return self.answer(404, b"not found")
            if "redirect" in r:
                self.send_response(302)
                self.send_header("Location", r["redirect"])
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
                return
            body = r["body"].encode() if "body" in r else open(r["file"], "rb").read()
            self.answer(r.get("status", 200), body, r.get("cut"), r.get("length", True), r.get("stall", 0),
                        r.get("stallAfter", 0))

        def answer(self, status, body, cut=None, length=True, stall=0, stall_after=0):
            self.send_response(status)
            if length:
                self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            if cut is not None:
                body = body[:cut]
            if stall:
                self.wfile.write(body[:stall_after])
                self.wfile.flush()
                time.sleep(stall)
                body = body[stall_after:]
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", int(a.port)), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("ready", flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
