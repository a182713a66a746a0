#!/usr/bin/env python3
"""A loopback HTTPS server for the update check: answers every request with the mode's redirect.

usage: update_server.py CERT KEY MODE LOG
  MODE tag   302 to .../releases/tag/v1.5.3?from=latest
       old   302 to .../releases/tag/v1.5.2
       long  302 with a Location of 4097 bytes that holds a valid tag
       none  200 without a Location
Prints the port on the first line; appends "METHOD PATH USER-AGENT" per request to LOG.
"""
import http.server
import ssl
import sys

cert, key, mode, log = sys.argv[1:5]


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self):
        with open(log, "a") as f:
            f.write("%s %s %s\n" % (self.command, self.path, self.headers.get("User-Agent")))
        base = "https://127.0.0.1:%d/o/r/releases/tag/" % self.server.server_address[1]
        if mode == "none":
            self.send_response(200)
        else:
            self.send_response(302)
            if mode == "tag":
                self.send_header("Location", base + "v1.5.3?from=latest")
            elif mode == "old":
                self.send_header("Location", base + "v1.5.2")
            elif mode == "long":
                value = base + "v9.9.9?"
                self.send_header("Location", value + "x" * (4097 - len(value)))
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_HEAD = answer
    do_GET = answer

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
