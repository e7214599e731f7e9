#!/usr/bin/env python3
"""Sends requests to the tunnel helper and prints each reply's result or error, one per line.

    tunnel_request.py <socket> <method>[=<json args>] ...

Prints `ok <json result>` or `error <code>` per request; stage events are skipped. Exits 0
when every reply came, 1 when the connection ended first, 2 on a time-out.
"""
import json
import socket
import sys

path, requests = sys.argv[1], sys.argv[2:]
conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
conn.settimeout(60)
try:
    conn.connect(path)
except OSError as e:
    print("connect-failed %s" % e.strerror)
    sys.exit(1)
reader = conn.makefile("r", encoding="utf-8")
for number, request in enumerate(requests, start=1):
    method, _, args = request.partition("=")
    message = {"v": 1, "id": number, "method": method, "args": json.loads(args) if args else None}
    conn.sendall((json.dumps(message) + "\n").encode())
    while True:
        try:
            line = reader.readline()
        except socket.timeout:
            print("timeout")
            sys.exit(2)
        if not line:
            print("closed")
            sys.exit(1)
        reply = json.loads(line)
        if "event" in reply:
            continue
        if "error" in reply:
            print("error %s" % reply["error"]["code"])
        else:
            print("ok %s" % json.dumps(reply.get("result")))
        break
