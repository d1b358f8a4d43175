"""Scripted ICP peers for the ICP client tests, run inside a test namespace (netns.Namespace): per
address a UDP ICP responder on port 3130 and, beside it, an HTTP parent on port 3128 that tags its
answers with X-Parent (the address) and returns the request line as its body; plus an origin on
127.0.0.1:80 whose answers may be cached (Cache-Control: max-age).

The responder of an address reads its behaviour from "<dir>/mode-<address>" (JSON, re-read at every
query) and appends every datagram it receives to "<dir>/queries-<address>.log" as
"<sender ip>:<port> <hex>". Behaviour keys:
    answer      "hit", "miss" or "silent"
    delay_ms    wait before answering
    repeat      how many times the answer is sent
    after       an address whose responder must have answered this URL as often first (bounded)
    foreign     first send a HIT with the right number from 127.0.0.9:3130
    unknown     first send, back to back with the answer, a HIT with a wrong request number
    lie         first send a HIT with the right number whose length field exceeds its size

    python3 icppeers.py DIR ADDRESS...
"""
import http.server
import json
import os
import socket
import socketserver
import struct
import sys
import threading
import time

ICP_PORT = 3130
HTTP_PORT = 3128
FOREIGN = "127.0.0.9"
MAX_LIFE = 600  # seconds the script lives at most

OP_QUERY, OP_HIT, OP_MISS = 1, 2, 3
AFTER_WAIT_SECS = 20

# (address, url) -> how many queries for the url the address's responder has answered.
answered = {}
answered_changed = threading.Condition()


def parse_query(data):
    """The fields of a QUERY datagram as a dict, or None when it is too short."""
    if len(data) < 24:
        return None
    opcode, version, length, number, options, option_data, sender = struct.unpack("!BBHIIII", data[:20])
    url = data[24:].split(b"\0", 1)[0]
    return {"opcode": opcode, "version": version, "length": length, "number": number, "options": options,
            "option_data": option_data, "sender": socket.inet_ntoa(data[16:20]),
            "requester": socket.inet_ntoa(data[20:24]), "url": url.decode("latin-1"), "size": len(data),
            "nul": data.endswith(b"\0")}


def reply(opcode, query, url, length=None):
    body = url.encode("latin-1") + b"\0"
    return struct.pack("!BBHIII", opcode, query["version"], length if length is not None else 20 + len(body),
                       query["number"], 0, 0) + socket.inet_aton("0.0.0.0") + body


def read_mode(directory, address):
    try:
        with open(os.path.join(directory, "mode-%s" % address)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {"answer": "silent"}


def icp_responder(directory, address, sock, foreign):
    log = os.path.join(directory, "queries-%s.log" % address)
    deadline = time.monotonic() + MAX_LIFE
    seen = {}
    while time.monotonic() < deadline:
        try:
            data, peer = sock.recvfrom(65536)
        except socket.timeout:
            continue
        with open(log, "a") as f:
            f.write("%s:%d %s\n" % (peer[0], peer[1], data.hex()))
        q = parse_query(data)
        if not q:
            continue
        mode = read_mode(directory, address)
        if mode.get("answer", "silent") == "silent":
            continue
        seen[q["url"]] = seen.get(q["url"], 0) + 1
        if mode.get("after"):
            with answered_changed:
                answered_changed.wait_for(lambda: answered.get((mode["after"], q["url"]), 0) >= seen[q["url"]],
                                          AFTER_WAIT_SECS)
        if mode.get("delay_ms"):
            time.sleep(mode["delay_ms"] / 1000.0)
        if mode.get("foreign"):
            foreign.sendto(reply(OP_HIT, q, q["url"]), peer)
        if mode.get("lie"):
            real = reply(OP_HIT, q, q["url"])
            sock.sendto(real[:2] + struct.pack("!H", len(real) + 10) + real[4:], peer)
        answer = reply(OP_HIT if mode["answer"] == "hit" else OP_MISS, q, q["url"])
        if mode.get("unknown"):
            wrong = dict(q, number=(q["number"] + 1) & 0xFFFFFFFF)
            sock.sendto(reply(OP_HIT, wrong, q["url"]), peer)
        for _ in range(int(mode.get("repeat", 1))):
            sock.sendto(answer, peer)
        with answered_changed:
            answered[(address, q["url"])] = answered.get((address, q["url"]), 0) + 1
            answered_changed.notify_all()


class Parent(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _answer(self):
        line = self.requestline.encode("latin-1")
        with open(os.path.join(self.server.directory, "http.log"), "a") as f:
            f.write("%s %s\n" % (self.server.server_address[0], self.requestline))
        self.send_response(200)
        self.send_header("X-Parent", self.server.server_address[0])
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(line)))
        self.end_headers()
        self.wfile.write(line)

    do_GET = do_HEAD = do_POST = do_CONNECT = _answer

    def log_message(self, *a):
        pass


class Origin(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with open(os.path.join(self.server.directory, "origin.log"), "a") as f:
            f.write("%s %s\n" % (self.client_address[0], self.path))
        body = ("origin %s\n" % self.path).encode("latin-1")
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Cache-Control", "max-age=3600")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main(directory, addresses):
    foreign = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    foreign.bind((FOREIGN, ICP_PORT))
    servers = []
    for address in addresses:
        s = Server((address, HTTP_PORT), Parent)
        s.directory = directory
        servers.append(s)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((address, ICP_PORT))
        sock.settimeout(0.2)
        threading.Thread(target=icp_responder, args=(directory, address, sock, foreign), daemon=True).start()
    origin = Server(("127.0.0.1", 80), Origin)
    origin.directory = directory
    servers.append(origin)
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    open(os.path.join(directory, "peers.ready"), "w").close()
    time.sleep(MAX_LIFE)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
