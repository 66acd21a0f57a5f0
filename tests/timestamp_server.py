#!/usr/bin/env python3
"""A throwaway RFC 3161 time-stamp server for testing scripts/release: makes its certificate and
key in FOLDER (tsa.pem, tsa.key) with openssl, prints the port it listens on at 127.0.0.1, and
answers each query with `openssl ts -reply` until it is killed.

    tests/timestamp_server.py FOLDER
"""
import http.server
import os
import subprocess
import sys

folder = sys.argv[1]
certificate, key = os.path.join(folder, "tsa.pem"), os.path.join(folder, "tsa.key")
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                "-subj", "/CN=update.exe throwaway time-stamp authority",
                "-addext", "extendedKeyUsage=critical,timeStamping",
                "-keyout", key, "-out", certificate], check=True, capture_output=True)
config = os.path.join(folder, "tsa.cnf")
with open(config, "w") as out:
    out.write(f"""[tsa]
default_tsa = throwaway
[throwaway]
serial = {os.path.join(folder, "tsa.serial")}
signer_cert = {certificate}
signer_key = {key}
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
""")
with open(os.path.join(folder, "tsa.serial"), "w") as out:
    out.write("01\n")


class TimeStamps(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers["Content-Length"]))
        reply = subprocess.run(["openssl", "ts", "-reply", "-config", config,
                                "-queryfile", "/dev/stdin", "-out", "/dev/stdout"],
                               input=query, capture_output=True, check=True).stdout
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *_):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), TimeStamps)
print(server.server_port, flush=True)
server.serve_forever()
