#!/usr/bin/env python3
"""The test server of the runtime installation: files from a folder, plus fault routes.

  http_server.py ROOT [CERT KEY]

Prints its port (bound on 127.0.0.1, port 0) as the first line, then serves until killed.
Routes besides the files of ROOT:
  /missing            404 with the reason phrase "Gone Fishing" and an error page
  /no-content         204 No Content
  /redirect?to=URL    302 to URL
  /stall              200 and its headers, then 40 s of silence
  /slow?bytes=N       200 and N bytes at 1 KiB/s, 128 bytes every 125 ms
  /gated?bytes=N&gate=DIR
                      200 and its headers, then creates DIR/arrived and sends N bytes "g" only
                      once DIR/open exists
  /half-gated?bytes=N&gate=DIR
                      as /gated, but the first half of the bytes comes before DIR/arrived
  /endless            200 without a length, then bytes "e" without end
  /trickle            200 without a length, then one byte "t" every 100 ms without end
  /truncated          200 announcing 100000 bytes, 1000 of them, then the connection closes
  /auth/...           401 asking for Basic credentials, for every path below it
"""
import http.server
import os
import ssl
import sys
import time
import urllib.parse


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/missing":
            body = b"<html><body>an error page, never an archive</body></html>"
            self.send_response(404, "Gone Fishing")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif url.path == "/no-content":
            self.send_response(204)
            self.end_headers()
        elif url.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", query["to"][0])
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif url.path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.flush()
            time.sleep(40)
        elif url.path in ("/gated", "/half-gated"):
            total = int(query["bytes"][0])
            gate = query["gate"][0]
            first = total // 2 if url.path == "/half-gated" else 0
            self.send_response(200)
            self.send_header("Content-Length", str(total))
            self.end_headers()
            self.wfile.write(b"g" * first)
            self.wfile.flush()
            open(os.path.join(gate, "arrived"), "w").close()
            while not os.path.exists(os.path.join(gate, "open")):
                time.sleep(0.02)
            self.wfile.write(b"g" * (total - first))
        elif url.path in ("/endless", "/trickle"):
            self.send_response(200)
            self.end_headers()
            chunk, pause = (b"e" * 65536, 0) if url.path == "/endless" else (b"t", 0.1)
            try:
                while True:
                    self.wfile.write(chunk)
                    self.wfile.flush()
                    if pause:
                        time.sleep(pause)
            except OSError:
                pass
            self.close_connection = True
        elif url.path == "/truncated":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"p" * 1000)
            self.wfile.flush()
            self.close_connection = True
        elif url.path.startswith("/auth/"):
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="kiosk"')
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif url.path == "/slow":
            total = int(query["bytes"][0])
            self.send_response(200)
            self.send_header("Content-Length", str(total))
            self.end_headers()
            sent = 0
            while sent < total:
                chunk = min(128, total - sent)
                self.wfile.write(b"s" * chunk)
                self.wfile.flush()
                sent += chunk
                time.sleep(0.125)
        else:
            super().do_GET()


def main():
    root = sys.argv[1]
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), lambda *a, **k: Handler(*a, directory=root, **k))
    server.daemon_threads = True
    if len(sys.argv) > 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
