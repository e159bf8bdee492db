#!/usr/bin/python3
"""wss:// to the real relay from TLS stacks other than its own: OpenSSL's
s_client, GnuTLS's gnutls-cli, NSS's tstclnt and Python's ssl, each doing the
WebSocket upgrade by hand and relaying events byte for byte with a plain ws://
device; small records (max_fragment_length), resumption by session ID and by
ticket, a renegotiation refused at once, and an SSLv2-format hello refused with
a TLS alert.

    tls_interop_test.py PATH/TO/marlinth-headless [unittest arguments]

The relay listens on the fixed port 3456, on 127.0.0.1 only: in a network
namespace of the test's own where it may make one (as root), so that no other
relay or test on the machine shares that port's traffic. The tools come with
scripts/install-deps test. Every wait has a deadline."""

import base64
import contextlib
import ctypes
import fcntl
import os
import queue
import random
import shutil
import signal
import socket
import ssl
import string
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROGRAM = None  # from the command line
HOST = "127.0.0.1"
PORT = 3456
NAME = "localhost"  # the made certificate names it and 127.0.0.1
WAIT = 10.0  # seconds any one step may take before the test gives up on it

relay = None  # the one relay every case talks to, started by setUpModule
workdir = None  # its certificate, log and channel; the clients' files
nss_db = None  # the NSS database that trusts the made authority


def event(size, tag=""):
    """An ORDER event of about size bytes whose data no other case sends."""
    head = '{"event":"ORDER","data":{"tag":"%s","note":"' % tag
    tail = '"}}'
    filler = "".join(random.choices(string.ascii_letters + string.digits,
                                    k=max(0, size - len(head) - len(tail))))
    return (head + filler + tail).encode()


def own_loopback():
    """Moves this process into a network namespace of its own with its
    loopback up; False where it may not (not root)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
        return False
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
        request = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack_from("16sH", fcntl.ioctl(sock, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(sock, SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags | IFF_UP))
    return True


# --- byte streams: a socket, or a client program's stdin and stdout ---------

class SocketStream:
    def __init__(self, sock):
        self.sock = sock

    def send(self, data):
        self.sock.settimeout(WAIT)
        self.sock.sendall(data)

    def recv(self, timeout):
        """Some bytes; b"" once the peer ended; None when nothing came in time."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(65536)
        except (socket.timeout, ssl.SSLWantReadError):
            return None

    def close(self):
        with contextlib.suppress(OSError):
            self.sock.close()


class ProcessStream:
    """A TLS client program whose stdin goes to the relay and whose stdout is
    what came back. stderr is kept for the failure messages."""

    def __init__(self, argv, cwd=None):
        self.argv = argv
        self.proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.chunks = queue.Queue()
        self.errors = bytearray()
        threading.Thread(target=self._pump_out, daemon=True).start()
        self._err_thread = threading.Thread(target=self._pump_err, daemon=True)
        self._err_thread.start()

    def _pump_out(self):
        fd = self.proc.stdout.fileno()
        while True:
            chunk = os.read(fd, 65536)
            self.chunks.put(chunk)
            if not chunk:
                return

    def _pump_err(self):
        fd = self.proc.stderr.fileno()
        while chunk := os.read(fd, 65536):
            self.errors += chunk

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def recv(self, timeout):
        try:
            return self.chunks.get(timeout=timeout)
        except queue.Empty:
            return None

    def end_input(self):
        with contextlib.suppress(OSError):
            self.proc.stdin.close()

    def wait(self, timeout):
        """The exit status, or None if it is still running after timeout."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stderr(self):
        self._err_thread.join(0.5)
        return bytes(self.errors).decode(errors="replace")

    def close(self):
        self.end_input()
        if self.wait(3) is None:
            self.proc.terminate()  # this process, by its PID
            if self.wait(3) is None:
                self.proc.kill()
                self.proc.wait(3)
        for pipe in (self.proc.stdout, self.proc.stderr):
            with contextlib.suppress(OSError):
                pipe.close()


# --- a WebSocket client over any stream, framed by hand ----------------------

class WebSocket:
    def __init__(self, stream):
        self.stream = stream
        self.buffer = bytearray()
        self.prelude = b""  # what a client program printed before the response

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("nothing more from the relay in time")
        chunk = self.stream.recv(left)
        if chunk is None:
            raise TimeoutError("nothing more from the relay in time")
        if not chunk:
            raise EOFError("the connection ended")
        self.buffer += chunk

    def upgrade(self, path="/"):
        key = base64.b64encode(os.urandom(16)).decode()
        self.stream.send(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n" % (path, NAME, PORT, key)).encode())
        deadline = time.monotonic() + WAIT
        while True:
            start = self.buffer.find(b"HTTP/1.1 ")
            end = self.buffer.find(b"\r\n\r\n", max(start, 0))
            if start >= 0 and end >= 0:
                break
            self._fill(deadline)
        self.prelude = bytes(self.buffer[:start])
        head = bytes(self.buffer[start:end])
        del self.buffer[:end + 4]
        if not head.startswith(b"HTTP/1.1 101"):
            raise AssertionError("upgrade refused: %r" % head)

    def wait_for(self, marker, timeout=WAIT):
        """Reads until marker has come, keeping what came."""
        deadline = time.monotonic() + timeout
        while marker not in self.buffer:
            self._fill(deadline)

    def send_frame(self, opcode, payload):
        mask = os.urandom(4)
        size = len(payload)
        if size < 126:
            header = struct.pack("!BB", 0x80 | opcode, 0x80 | size)
        elif size < 65536:
            header = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, size)
        else:
            header = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, size)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload)) if size < 4096 else \
            (int.from_bytes(payload, "big") ^ int.from_bytes(
                (mask * (size // 4 + 1))[:size], "big")).to_bytes(size, "big")
        self.stream.send(header + mask + masked)

    def send_text(self, payload):
        self.send_frame(0x1, payload)

    def _frame(self, deadline):
        while True:
            if len(self.buffer) >= 2:
                first, second = self.buffer[0], self.buffer[1]
                size, at = second & 0x7F, 2
                if size == 126 and len(self.buffer) >= 4:
                    size, at = struct.unpack_from("!H", self.buffer, 2)[0], 4
                elif size == 127 and len(self.buffer) >= 10:
                    size, at = struct.unpack_from("!Q", self.buffer, 2)[0], 10
                if (second & 0x7F) < 126 or at > 2:
                    if second & 0x80:
                        raise AssertionError("the relay masked a frame")
                    if len(self.buffer) >= at + size:
                        payload = bytes(self.buffer[at:at + size])
                        del self.buffer[:at + size]
                        return first & 0x80, first & 0x0F, payload
            self._fill(deadline)

    def receive(self, timeout=WAIT):
        """The next message as (opcode, payload); pings are answered."""
        deadline = time.monotonic() + timeout
        message, kind = b"", None
        while True:
            final, opcode, payload = self._frame(deadline)
            if opcode == 0x9:
                self.send_frame(0xA, payload)
                continue
            if opcode == 0xA:
                continue
            if opcode >= 0x8:
                return opcode, payload
            kind = opcode if opcode else kind
            message += payload
            if final:
                return kind, message

    def close(self, timeout=WAIT):
        """The closing handshake: the relay's close frame's payload."""
        self.send_frame(0x8, struct.pack("!H", 1000))
        deadline = time.monotonic() + timeout
        while True:
            opcode, payload = self.receive(max(0.01, deadline - time.monotonic()))
            if opcode == 0x8:
                return payload


def plain_device():
    ws = WebSocket(SocketStream(socket.create_connection((HOST, PORT), timeout=WAIT)))
    ws.upgrade()
    return ws


# --- the relay ---------------------------------------------------------------

class Relay:
    def __init__(self, program, directory):
        self.directory = directory
        made = subprocess.run([program, "--make-certificate", directory],
                              capture_output=True, timeout=30)
        if made.returncode != 0:
            raise RuntimeError("--make-certificate failed: %r" % made.stderr)
        self.ca = os.path.join(directory, "ca.pem")
        with contextlib.suppress(OSError):
            socket.create_connection((HOST, PORT), timeout=1).close()
            raise RuntimeError("something else listens on %s:%d already" % (HOST, PORT))
        self.log = open(os.path.join(directory, "relay.log"), "wb")
        self.proc = subprocess.Popen(
            [program, "--listen", HOST, "--channel", os.path.join(directory, "service.sock"),
             "--tls-cert", os.path.join(directory, "server.pem"),
             "--tls-key", os.path.join(directory, "server-key.pem")],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + WAIT
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("the relay ended at start (%d): %s"
                                   % (self.proc.returncode, self.output()))
            with contextlib.suppress(OSError):
                socket.create_connection((HOST, PORT), timeout=1).close()
                break
            if time.monotonic() > deadline:
                raise RuntimeError("the relay did not listen in time: " + self.output())
            time.sleep(0.05)

    def output(self):
        self.log.flush()
        with open(self.log.name, "rb") as f:
            return f.read().decode(errors="replace")

    def running(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
        self.log.close()


class RecordWatch:
    """A loopback hop between one client and the relay that notes the type and
    length of every record the relay sends, so that a test sees the record
    sizes on the wire and not only what the client made of them."""

    def __init__(self):
        self.listener = socket.create_server((HOST, 0))
        self.listener.settimeout(WAIT)
        self.port = self.listener.getsockname()[1]
        self.records = []  # (content type, length) from the relay, in order
        self.threads = [threading.Thread(target=self._run, daemon=True)]
        self.threads[0].start()

    def _run(self):
        with contextlib.suppress(OSError):
            client, _ = self.listener.accept()
            upstream = socket.create_connection((HOST, PORT), timeout=WAIT)
            pumps = [threading.Thread(target=self._pump, args=(client, upstream, False)),
                     threading.Thread(target=self._pump, args=(upstream, client, True))]
            for pump in pumps:
                pump.start()
            for pump in pumps:
                pump.join(60)
            client.close()
            upstream.close()
        self.listener.close()

    def _pump(self, source, sink, from_relay):
        pending = bytearray()
        source.settimeout(60)
        with contextlib.suppress(OSError):
            while chunk := source.recv(65536):
                sink.sendall(chunk)
                if from_relay:
                    pending += chunk
                    while len(pending) >= 5:
                        kind, _, length = struct.unpack_from("!BHH", pending)
                        if len(pending) < 5 + length:
                            break
                        self.records.append((kind, length))
                        del pending[:5 + length]
        with contextlib.suppress(OSError):
            sink.shutdown(socket.SHUT_WR)

    def join(self):
        self.threads[0].join(WAIT)


def s_client(*options, port=PORT):
    return ["openssl", "s_client", "-connect", "%s:%d" % (HOST, port), "-servername", NAME,
            "-CAfile", relay.ca, "-verify_return_error", *options]


def gnutls_cli(*options, port=PORT):
    # The log file takes what it prints of the handshake, leaving stdout to the relay's bytes.
    return ["gnutls-cli", "--x509cafile", relay.ca, "--logfile",
            os.path.join(workdir, "gnutls-cli.log"), "-p", str(port), *options, HOST]


def tstclnt(*options, port=PORT):
    return ["tstclnt", "-h", NAME, "-4", "-p", str(port), "-d", "sql:" + nss_db, *options]


def python_ssl(version):
    context = ssl.create_default_context(cafile=relay.ca)
    context.minimum_version = context.maximum_version = version
    sock = socket.create_connection((HOST, PORT), timeout=WAIT)
    return SocketStream(context.wrap_socket(sock, server_hostname=NAME))


class RelayCase(unittest.TestCase):
    def setUp(self):
        self.assertTrue(relay.running(), "the relay is not running:\n" + relay.output())
        self.streams = []

    def tearDown(self):
        for stream in self.streams:
            stream.close()
        self.assertTrue(relay.running(), "the relay ended:\n" + relay.output())

    def program(self, argv):
        stream = ProcessStream(argv, cwd=workdir)
        self.streams.append(stream)
        return stream

    def device(self):
        ws = plain_device()
        self.streams.append(ws.stream)
        return ws

    def relays(self, tls, peer, sizes, tag, detail, both_ways=True):
        """Events of each size from peer to tls and, both_ways, back, byte for byte."""
        for size in sizes:
            pairs = [(peer, tls, "in")] + ([(tls, peer, "out")] if both_ways else [])
            for sender, receiver, way in pairs:
                sent = event(size, "%s-%d-%s" % (tag, size, way))
                sender.send_text(sent)
                opcode, received = receiver.receive()
                if (opcode, received) != (0x1, sent):
                    first = next((i for i, (a, b) in enumerate(zip(received, sent)) if a != b),
                                 min(len(received), len(sent)))
                    self.fail("%s %d bytes: got opcode %d, %d bytes, differing from byte %d\n%s"
                              % (way, len(sent), opcode, len(received), first, detail()))


def explain(stream):
    def detail():
        if isinstance(stream, ProcessStream):
            log, extra = os.path.join(workdir, "gnutls-cli.log"), ""
            if stream.argv[0] == "gnutls-cli" and os.path.exists(log):
                with open(log, errors="replace") as f:
                    extra = f.read()[-1500:]
            return "%s\nstderr: %s\n%s" % (" ".join(stream.argv), stream.stderr()[-1500:], extra)
        return ""
    return detail


# Plaintext of at most 512 bytes, sealed: TLS 1.2 GCM adds 24, ChaCha20 16,
# TLS 1.3 17; 256 is what RFC 8446 allows any record to grow by.
SMALL_RECORD = 512 + 256


class SmallRecords(RelayCase):
    """A client that asks for 512-byte records gets a 20 KB event in records
    no larger, whole, and can send one."""

    # name, client, whether it sends a 20 KB event too: gnutls-cli with
    # --recordsize sends one record of each read of its input, and a message
    # longer than that never leaves it in full
    CLIENTS = [
        ("openssl TLS 1.2", lambda port: s_client("-tls1_2", "-maxfraglen", "512",
                                                  "-quiet", "-nocommands", port=port), True),
        ("openssl TLS 1.3", lambda port: s_client("-tls1_3", "-maxfraglen", "512",
                                                  "-quiet", "-nocommands", port=port), True),
        ("gnutls TLS 1.3", lambda port: gnutls_cli("--recordsize=512", port=port), False),
        ("gnutls TLS 1.2", lambda port: gnutls_cli(
            "--recordsize=512", "--priority=NORMAL:-VERS-ALL:+VERS-TLS1.2", port=port), False),
    ]

    def test_20_kb_event_in_512_byte_records(self):
        for name, argv, sends in self.CLIENTS:
            with self.subTest(name):
                watch = RecordWatch()
                client = self.program(argv(watch.port))
                tls = WebSocket(client)
                tls.upgrade()
                self.relays(tls, self.device(), [20_000], "small-records", explain(client), sends)
                tls.close()
                client.close()
                watch.join()
                sizes = [length for kind, length in watch.records if kind == 23]
                self.assertTrue(sizes, "no application data records seen")
                self.assertLessEqual(max(sizes), SMALL_RECORD,
                                     "%s: records of %s bytes" % (name, sorted(set(sizes))[-5:]))
                # 20 KB cannot have come in fewer
                self.assertGreaterEqual(len(sizes), 20_000 // 512)


class Resumption(RelayCase):
    """A session ends with the closing handshake and is resumed by a second
    connection: by session ID alone (the server's cache) and by ticket."""

    CASES = [
        # name, options, whether the session holds a ticket
        ("TLS 1.2 session ID", ["-tls1_2", "-no_ticket"], False),
        ("TLS 1.2 ticket", ["-tls1_2"], True),
        ("TLS 1.3 ticket", ["-tls1_3"], True),
    ]

    def connect(self, options):
        """One connection that upgrades and closes as a device does; all that
        s_client printed of it (a TLS 1.3 ticket's lines come when it exits)."""
        client = self.program(s_client("-nocommands", *options))
        ws = WebSocket(client)
        ws.upgrade()
        ws.close()
        # The relay ends the connection after the closing handshake.
        if client.wait(WAIT) is None:
            client.end_input()
        printed = bytearray(ws.prelude + ws.buffer)
        deadline = time.monotonic() + WAIT
        while (chunk := client.recv(max(0, deadline - time.monotonic()))):
            printed += chunk
        client.close()
        return printed.decode(errors="replace"), explain(client)

    def test_resumed(self):
        for name, options, ticket in self.CASES:
            with self.subTest(name):
                session = os.path.join(workdir, "session-%s.pem" % name.replace(" ", "-"))
                first, detail = self.connect(options + ["-sess_out", session])
                self.assertIn("\nNew, TLSv1.", first, detail())
                self.assertEqual("TLS session ticket:" in first, ticket, first)
                self.assertTrue(os.path.exists(session), "no session saved\n" + first)
                second, detail = self.connect(options + ["-sess_in", session])
                version = "TLSv1.3" if "-tls1_3" in options else "TLSv1.2"
                self.assertIn("\nReused, %s," % version, second, detail())


class Refusals(RelayCase):
    RENEGOTIATIONS = [
        # name, whether the WebSocket upgrade comes first
        ("before the upgrade", False),
        ("after the upgrade", True),
    ]

    def test_renegotiation_answered_at_once(self):
        """A TLS 1.2 client that renegotiates hears no_renegotiation (or a
        fatal alert) without sending anything more, so it does not hang."""
        for name, upgraded in self.RENEGOTIATIONS:
            with self.subTest(name):
                client = self.program(s_client("-tls1_2"))
                ws = WebSocket(client)
                if upgraded:
                    ws.upgrade()
                else:
                    ws.wait_for(b"\n    Verify return code: ")  # the handshake is done
                client.send(b"R\n")  # s_client's command: renegotiate
                self.assertIsNotNone(client.wait(WAIT),
                                     "no answer to the renegotiation in %gs: %s"
                                     % (WAIT, client.stderr()))
                said = client.stderr()
                self.assertIn("RENEGOTIATING", said)
                self.assertRegex(said, "no renegotiation|alert")
        # Everyone else goes on.
        self.relays(self.device(), self.device(), [100], "after-renegotiation", str)

    # name, the version the hello asks for: one the relay does not speak, one it does
    SSL2_HELLOS = [
        ("TLS 1.0", 0x0301),
        ("TLS 1.2", 0x0303),
    ]

    def test_sslv2_format_hello_gets_an_alert(self):
        for name, version in self.SSL2_HELLOS:
            with self.subTest(name):
                # ECDHE-ECDSA and ECDHE-RSA AES-GCM, ChaCha20, the renegotiation SCSV
                specs = b"".join(b"\x00" + struct.pack("!H", suite)
                                 for suite in (0xC02B, 0xC02F, 0xC030, 0xCCA9, 0x00FF))
                challenge = os.urandom(32)
                body = b"\x01" + struct.pack("!HHHH", version, len(specs), 0,
                                             len(challenge)) + specs + challenge
                stream = SocketStream(socket.create_connection((HOST, PORT), timeout=WAIT))
                self.streams.append(stream)
                stream.send(struct.pack("!H", 0x8000 | len(body)) + body)
                answer = bytearray()
                deadline = time.monotonic() + WAIT
                while len(answer) < 7 and time.monotonic() < deadline:
                    chunk = stream.recv(deadline - time.monotonic())
                    if not chunk:
                        break
                    answer += chunk
                # A fatal alert record: type 21, a two-byte body whose level is 2.
                self.assertEqual(answer[:1], b"\x15", bytes(answer[:80]))
                self.assertEqual((answer[3:5], answer[5:6]), (b"\x00\x02", b"\x02"),
                                 bytes(answer))


class Interoperability(RelayCase):
    """Each TLS stack relays events both ways with a plain device."""

    CLIENTS = [
        ("openssl TLS 1.3", lambda: s_client("-tls1_3", "-quiet", "-nocommands")),
        ("openssl TLS 1.2", lambda: s_client("-tls1_2", "-quiet", "-nocommands")),
        ("gnutls", lambda: gnutls_cli()),
        ("nss", lambda: tstclnt()),
        ("python TLS 1.3", lambda: ssl.TLSVersion.TLSv1_3),
        ("python TLS 1.2", lambda: ssl.TLSVersion.TLSv1_2),
    ]

    def test_events_both_ways(self):
        for name, make in self.CLIENTS:
            with self.subTest(name):
                made = make()
                if isinstance(made, list):
                    stream = self.program(made)
                else:
                    stream = python_ssl(made)
                    self.streams.append(stream)
                tls = WebSocket(stream)
                tls.upgrade()
                self.relays(tls, self.device(), [60, 100_000], name, explain(stream))
                self.assertEqual(tls.close(), struct.pack("!H", 1000))

    def test_close_ends_with_close_notify(self):
        """After the closing handshake the relay ends TLS with close_notify,
        not a bare end of the stream."""
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version.name):
                context = ssl.create_default_context(cafile=relay.ca)
                context.minimum_version = context.maximum_version = version
                context.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
                sock = context.wrap_socket(socket.create_connection((HOST, PORT), timeout=WAIT),
                                           server_hostname=NAME, suppress_ragged_eofs=False)
                stream = SocketStream(sock)
                self.streams.append(stream)
                ws = WebSocket(stream)
                ws.upgrade()
                ws.close()
                try:
                    self.assertEqual(stream.recv(WAIT), b"")
                except ssl.SSLEOFError as e:
                    self.fail("the connection ended without close_notify: %s" % e)


def setUpModule():
    global relay, workdir, nss_db
    missing = [tool for tool in ("openssl", "gnutls-cli", "tstclnt", "certutil")
               if not shutil.which(tool)]
    if missing:
        raise RuntimeError("missing %s: install with bash scripts/install-deps test"
                           % ", ".join(missing))
    workdir = tempfile.mkdtemp(prefix="marlinth-tls-interop-")
    relay = Relay(PROGRAM, workdir)
    # NSS trusts what its database lists
    nss_db = os.path.join(workdir, "nss")
    os.mkdir(nss_db)
    for argv in (["certutil", "-N", "-d", "sql:" + nss_db, "--empty-password"],
                 ["certutil", "-A", "-d", "sql:" + nss_db, "-n", "marlinth", "-t", "C,,",
                  "-i", relay.ca]):
        subprocess.run(argv, check=True, capture_output=True, timeout=30)


def tearDownModule():
    if relay:
        relay.stop()
    if workdir:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    if not own_loopback():
        print("tls_interop_test: no network namespace of its own; on the machine's loopback",
              file=sys.stderr)
    unittest.main()
