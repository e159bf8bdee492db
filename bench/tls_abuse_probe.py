#!/usr/bin/python3
"""What one device's TLS records that carry no events cost everyone else.

    unshare -n /usr/bin/python3 bench/tls_abuse_probe.py RELAY [--seconds S] [CASE...]

RELAY is a marlinth-headless program; the probe starts it on 127.0.0.1:3456
with a certificate it makes (--make-certificate), in the network namespace it
is run in (unshare -n: loopback only, brought up here), and stops it by its
PID at the end. Each case runs for S seconds (default 10):

  updates:N   N devices, each a process of its own, send a key update that
              asks for the relay's before every byte of one long event, as
              fast as they can, and never read what the relay answers;
  run:N       the same with nothing between the key updates;
  stacked:N   N devices send records that each hold 3,276 key updates, and
              connect again whenever the relay ends their connection.

Meanwhile a plain pair relays a small event every 100 ms. Printed: the pair's
delays (p50, p99, worst), events lost, the records the devices sent, and the
relay's peak resident memory. Needs python3-cryptography (Debian's) to seal
the devices' records with their connections' keys.
"""

import argparse
import base64
import hashlib
import hmac
import multiprocessing
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

HOST, PORT = "127.0.0.1", 3456
UPGRADE = (b"GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
KEY_UPDATE_ASKED = b"\x18\x00\x00\x01\x01"
SUITES = {  # TLS 1.3 suite: (hash, key bytes, cipher)
    "TLS_AES_128_GCM_SHA256": (hashlib.sha256, 16, AESGCM),
    "TLS_AES_256_GCM_SHA384": (hashlib.sha384, 32, AESGCM),
    "TLS_CHACHA20_POLY1305_SHA256": (hashlib.sha256, 32, ChaCha20Poly1305),
}


def frame(payload, opcode=1, length=None):
    """A masked client frame (zero mask) of payload, or only its header when
    length says how long the payload will be."""
    size = len(payload) if length is None else length
    if size < 126:
        header = struct.pack("!BB", 0x80 | opcode, 0x80 | size)
    elif size < 1 << 16:
        header = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, size)
    else:
        header = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, size)
    return header + b"\0\0\0\0" + (payload if length is None else b"")


class SealingDevice:
    """A TLS 1.3 device whose records after the handshake are sealed here,
    with the keys its key log gives."""

    def __init__(self, ca, keylog):
        context = ssl.create_default_context(cafile=ca)
        context.minimum_version = ssl.TLSVersion.TLSv1_3
        context.keylog_filename = keylog
        self.socket = socket.create_connection((HOST, PORT))
        self.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.socket.sendall(outgoing.read())
                incoming.write(self.socket.recv(65536))
        self.socket.sendall(outgoing.read())
        self.hash, self.key_bytes, self.cipher = SUITES[self.tls.cipher()[0]]
        with open(keylog) as log:
            secret = [line.split()[2] for line in log if line.startswith("CLIENT_TRAFFIC_SECRET_0")]
        self.secret = bytes.fromhex(secret[-1])
        self.keyed()

    def expand(self, secret, label, length):
        full = b"tls13 " + label
        info = struct.pack("!HB", length, len(full)) + full + b"\0\x01"
        return hmac.new(secret, info, self.hash).digest()[:length]

    def keyed(self):
        self.aead = self.cipher(self.expand(self.secret, b"key", self.key_bytes))
        self.iv = self.expand(self.secret, b"iv", 12)
        self.sequence = 0

    def next_keys(self):
        self.secret = self.expand(self.secret, b"traffic upd", len(self.secret))
        self.keyed()

    def record(self, content_type, content):
        nonce = bytes(a ^ b for a, b in zip(self.iv, self.sequence.to_bytes(12, "big")))
        self.sequence += 1
        inner = content + bytes([content_type])
        header = b"\x17\x03\x03" + struct.pack("!H", len(inner) + 16)
        return header + self.aead.encrypt(nonce, inner, header)


def flood(kind, ca, seconds, sent):
    keylog = tempfile.mktemp(prefix="tls-abuse-keylog-")
    deadline = time.monotonic() + seconds
    records = 0
    while time.monotonic() < deadline:
        try:
            device = SealingDevice(ca, keylog)
            device.socket.sendall(device.record(23, UPGRADE))
            if kind == "stacked":
                stacked = device.record(22, KEY_UPDATE_ASKED * 3276)
                while time.monotonic() < deadline:
                    device.socket.sendall(stacked)
                    records += 1
            else:
                device.socket.sendall(device.record(23, frame(b"", length=60 << 20)))
                while time.monotonic() < deadline:
                    burst = bytearray()
                    for _ in range(200):
                        burst += device.record(22, KEY_UPDATE_ASKED)
                        device.next_keys()
                        if kind == "updates":
                            burst += device.record(23, b"x")
                    device.socket.sendall(burst)
                    records += 400 if kind == "updates" else 200
            device.socket.close()
        except OSError:
            pass  # the relay ended the connection: connect again
    os.unlink(keylog)
    with sent.get_lock():
        sent.value += records


def plain_device():
    s = socket.create_connection((HOST, PORT))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(UPGRADE)
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += s.recv(4096)
    if not answer.startswith(b"HTTP/1.1 101"):
        raise SystemExit("the relay refused a plain device: %r" % answer[:40])
    return s, answer.split(b"\r\n\r\n", 1)[1]


def pair_delays(seconds):
    """Events every 100 ms from one plain device to another; each one's delay."""
    till, _ = plain_device()
    kitchen, pending = plain_device()
    delays, arrived = [], {}
    stop = threading.Event()

    def read():
        buffer = bytearray(pending)
        kitchen.settimeout(0.5)
        while not stop.is_set():
            try:
                chunk = kitchen.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                return
            buffer += chunk
            while len(buffer) >= 2 and len(buffer) >= 2 + (buffer[1] & 0x7f):
                size = buffer[1] & 0x7f
                payload = bytes(buffer[2:2 + size])
                del buffer[:2 + size]
                arrived[payload] = time.monotonic()

    reader = threading.Thread(target=read)
    reader.start()
    sent = {}
    for n in range(int(seconds * 10)):
        event = b'{"event":"ORDER","data":%d}' % n
        sent[event] = time.monotonic()
        till.sendall(frame(event))
        time.sleep(0.1)
    time.sleep(1.0)
    stop.set()
    reader.join()
    delays = sorted((arrived[e] - t) * 1000 for e, t in sent.items() if e in arrived)
    return delays, len(sent) - len(delays)


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def run_case(relay, ca, kind, devices, seconds):
    sent = multiprocessing.Value("l", 0)
    flooders = [multiprocessing.Process(target=flood, args=(kind, ca, seconds, sent))
                for _ in range(devices)]
    for flooder in flooders:
        flooder.start()
    peak = [resident_kib(relay.pid)]
    sampling = threading.Event()

    def sample():
        while not sampling.wait(0.05):
            peak.append(resident_kib(relay.pid))

    sampler = threading.Thread(target=sample)
    sampler.start()
    time.sleep(0.5)  # the flood under way
    delays, lost = pair_delays(seconds - 1)
    for flooder in flooders:
        flooder.join(seconds + 30)
        if flooder.is_alive():
            flooder.kill()
    sampling.set()
    sampler.join()
    if not delays:
        print("%s:%d  no event of the pair arrived (%d lost)" % (kind, devices, lost))
        return
    p = lambda q: delays[min(len(delays) - 1, int(q * len(delays)))]
    print("%-12s pair delay ms p50 %.2f  p99 %.2f  worst %.2f  lost %d of %d;"
          "  records sent %d;  relay's peak memory %.0f MiB"
          % ("%s:%d" % (kind, devices), p(0.5), p(0.99), delays[-1], lost, len(delays) + lost,
             sent.value, max(peak) / 1024))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("relay")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("cases", nargs="*", default=["updates:1", "updates:5", "run:5", "stacked:5"])
    arguments = parser.parse_intermixed_args()
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with tempfile.TemporaryDirectory() as work:
        subprocess.run([arguments.relay, "--make-certificate", work], check=True,
                       stdout=subprocess.DEVNULL)
        ca = os.path.join(work, "ca.pem")
        for case in arguments.cases:
            kind, devices = case.split(":")
            relay = subprocess.Popen(
                [arguments.relay, "--listen", HOST, "--channel", os.path.join(work, "channel"),
                 "--tls-cert", os.path.join(work, "server.pem"),
                 "--tls-key", os.path.join(work, "server-key.pem")],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                for _ in range(100):
                    try:
                        socket.create_connection((HOST, PORT)).close()
                        break
                    except OSError:
                        time.sleep(0.05)
                run_case(relay, ca, kind, int(devices), arguments.seconds)
            finally:
                relay.terminate()
                relay.wait(10)


if __name__ == "__main__":
    main()
