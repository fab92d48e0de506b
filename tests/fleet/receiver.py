#!/usr/bin/env python3
"""Alertmanager's webhook receiver for the fleet: every notification that
arrives is appended to a record file as one JSON line, {"received": <epoch
seconds>, "payload": <the notification as sent>}, and flushed at once, so a
reader polling the file sees each notification as soon as it came.

    receiver.py ADDRESS PORT RECORD
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# A notification of a few alerts is a few kilobytes; anything far larger is
# not Alertmanager's and is refused rather than read.
MAX_BODY = 1 << 20


class Receiver(BaseHTTPRequestHandler):
    record_lock = threading.Lock()
    record = None

    def do_POST(self):
        received = time.time()
        length = int(self.headers.get("Content-Length") or 0)
        if length <= 0 or length > MAX_BODY:
            self.send_error(413)
            return
        body = self.rfile.read(length)
        try:
            payload = json.loads(body)
        except ValueError:
            self.send_error(400)
            return
        line = json.dumps({"received": received, "payload": payload}, sort_keys=True)
        with self.record_lock:
            self.record.write(line + "\n")
            self.record.flush()
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        # A readiness probe for whoever started the receiver.
        self.send_response(200)
        self.send_header("Content-Length", "3")
        self.end_headers()
        self.wfile.write(b"ok\n")

    def log_message(self, format, *args):
        pass


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: receiver.py ADDRESS PORT RECORD")
    address, port, record = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    Receiver.record = open(record, "a", encoding="utf-8")
    ThreadingHTTPServer((address, port), Receiver).serve_forever()


if __name__ == "__main__":
    main()
