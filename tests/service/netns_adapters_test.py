#!/usr/bin/python3
"""The adapter and statistics operations through the real service, with real frames.

usage: netns_adapters_test.py SERVER WSDL PROGRAM   (as root)

SERVER is the test server (engine, service and the bindings' restore, with a statistics dump);
PROGRAM is the server program itself, used for its own shutdown and restart.

Three network namespaces joined by veth pairs (ns L --px-left/px-a-- ns B --px-b/px-right-- ns R).
The server runs in ns B; this process talks to it with zeep from inside ns B, sends frames from
ns L and counts them in ns R through packet sockets opened in those namespaces. Traffic goes only
to the test's own namespaces and to 127.0.0.1 of ns B.
"""
import ctypes
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest

import zeep
from lxml import etree
from zeep.exceptions import Fault

SERVER, WSDL, PROGRAM = sys.argv[1], sys.argv[2], sys.argv[3]
PROGRAM_PORT = 18080  # in ns B only
CLONE_NEWNET = 0x40000000
ETH_P_ALL = 0x0003
TEST_ETHERTYPE = 0x88B5
libc = ctypes.CDLL(None, use_errno=True)
ROOT_NS = os.open("/proc/self/ns/net", os.O_RDONLY)


def run(command, check=True):
    result = subprocess.run(command, shell=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    if check and result.returncode != 0:
        raise RuntimeError("%s: %s" % (command, result.stdout))
    return result.stdout


def enter(ns_fd):
    if libc.setns(ns_fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")


def enter_named(name):
    fd = os.open("/run/netns/" + name, os.O_RDONLY)
    try:
        enter(fd)
    finally:
        os.close(fd)


def packet_socket(ns, ifname):
    """A packet socket on an interface of a namespace (the socket stays in it)."""
    enter_named(ns)
    try:
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 20)
        s.bind((ifname, 0))
        return s
    finally:
        enter(ROOT_NS)


def frame(length, sequence=0):
    header = b"\x02\x00\x00\x00\x00\x0b" + b"\x02\x00\x00\x00\x00\x0a" + struct.pack(
        "!HI", TEST_ETHERTYPE, sequence)
    return header + bytes((sequence + i) & 0xFF for i in range(length - len(header)))


def kernel_backlog():
    """Frames waiting in the kernel's per-CPU input backlogs (every namespace's), summed; None when
    the kernel does not say (/proc/net/softnet_stat without its backlog column)."""
    total = 0
    with open("/proc/net/softnet_stat") as stat:
        for line in stat:
            fields = line.split()
            if len(fields) < 12:
                return None
            total += int(fields[11], 16)
    return total


def wait_for_kernel_backlog(seconds=10.0):
    """Waits until the kernel's input backlogs are empty (at most `seconds`): every frame sent
    before has reached the packet sockets, read or dropped there."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        waiting = kernel_backlog()
        if not waiting:
            return
        time.sleep(0.01)


def wait_stopped(pid, seconds=10.0):
    """Waits until every thread of process `pid` is stopped (at most `seconds`): a stop signal
    takes effect in each thread only when that thread next runs."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        states = []
        for task in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/stat" % (pid, task)) as stat:
                    states.append(stat.read().rsplit(")", 1)[1].split()[0])
            except OSError:
                pass
        if states and all(state in ("T", "t") for state in states):
            return
        time.sleep(0.001)


def addresses(ns, ifname):
    """The interface's addresses as `ip` shows them, without the states that come and go."""
    lines = run("ip -n %s -o addr show dev %s" % (ns, ifname)).splitlines()
    words = []
    for line in lines:
        fields = line.split()[2:]
        words.append(" ".join(f for f in fields
                              if f not in ("tentative", "dadfailed", "deprecated") and
                              not f.endswith("sec") and f not in ("valid_lft", "preferred_lft")))
    return sorted(words)


def disable_ipv6(ns, ifname):
    return run("ip netns exec %s cat /proc/sys/net/ipv6/conf/%s/disable_ipv6" % (ns, ifname)).strip()


def items(array):
    """The items of an answer's array: zeep reads every array as the generic SOAP-ENC:Array."""
    if isinstance(array, (list, etree._Element)):
        return list(array)
    return list(array._value_1 or [])


def record(element):
    """A record item of an array (an XML element) with its numbers as attributes."""
    return types.SimpleNamespace(**{child.tag: int(child.text) for child in element})


def alarm_counts(alarm):
    return [vars(record(side)) for field in (alarm.sAlarmRx, alarm.sAlarmTx)
            for side in items(field)]


def driver_name(name):
    units = list(name.encode("utf-16-le")) + [0, 0]
    return units + [0] * (128 - len(units))


def side_record(side, name):
    return {"Interface": side, "DriverName": {"item": driver_name(name)}, "bWifi": False}


class AdapterServiceTest(unittest.TestCase):
    def setUp(self):
        base = "pxsa-%d-" % os.getpid()
        self.L, self.B, self.R = base + "L", base + "B", base + "R"
        self.tearDownNamespaces()
        for ns in (self.L, self.B, self.R):
            run("ip netns add " + ns)
            run("ip -n %s link set lo up" % ns)
        run("ip -n %s link add px-left type veth peer name px-a netns %s" % (self.L, self.B))
        run("ip -n %s link add px-right type veth peer name px-b netns %s" % (self.R, self.B))
        for ns, ifname in ((self.L, "px-left"), (self.R, "px-right")):
            run("ip netns exec %s sysctl -qw net.ipv6.conf.%s.disable_ipv6=1" % (ns, ifname))
            run("ip -n %s link set %s up" % (ns, ifname))
        for ifname in ("px-a", "px-b"):
            run("ip -n %s link set %s up" % (self.B, ifname))
        # What the host has on the interfaces the server will take.
        run("ip netns exec %s sysctl -qw net.ipv6.conf.px-a.disable_ipv6=0" % self.B)
        run("ip netns exec %s sysctl -qw net.ipv6.conf.px-b.disable_ipv6=1" % self.B)
        run("ip -n %s addr add 10.88.0.1/24 brd + dev px-a" % self.B)
        run("ip -n %s addr add 10.88.0.2/24 dev px-a" % self.B)
        run("ip -n %s addr add fd00:88::1/64 dev px-a nodad" % self.B)
        run("ip -n %s addr add 10.89.0.1/16 dev px-b" % self.B)
        time.sleep(0.2)
        self.before = {ifname: addresses(self.B, ifname) for ifname in ("px-a", "px-b")}
        self.settings = tempfile.mkdtemp(prefix="pellix-netns-")
        self.server = None
        self.sender = packet_socket(self.L, "px-left")
        self.receiver = packet_socket(self.R, "px-right")
        self.receiver.setblocking(False)

    def tearDown(self):
        if self.server is not None and self.server.poll() is None:
            self.server.kill()
            self.server.wait()
        self.sender.close()
        self.receiver.close()
        enter(ROOT_NS)
        self.tearDownNamespaces()
        run("rm -rf " + self.settings)

    def tearDownNamespaces(self):
        for ns in (self.L, self.B, self.R):
            run("ip netns del %s 2>/dev/null" % ns, check=False)

    def start_server(self):
        environment = dict(os.environ, PELLIX_SETTINGS=self.settings + "/PellixServer.ini")
        self.server = subprocess.Popen(["ip", "netns", "exec", self.B, SERVER], env=environment,
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = int(self.server.stdout.readline().split()[1])
        enter_named(self.B)
        self.client = zeep.Client(WSDL)
        self.service = self.client.create_service("{http://tempuri.org/ns.xsd}pellix",
                                                  "http://127.0.0.1:%d/" % port)
        enter(ROOT_NS)
        # zeep opens its connections when it calls: every call runs inside ns B.

    def start_program(self):
        """The server program itself in ns B, on its own port from the settings file."""
        path = self.settings + "/PellixServer.ini"
        record = self.nic_binding()
        with open(path, "w") as settings:
            settings.write("[SOFTWARE\\Orvel\\PellixServer\\7.0]\nPortNumber=%d\n" % PROGRAM_PORT)
            if record is not None:
                settings.write('NICbinding="%s"\n' % record)
        environment = dict(os.environ, PELLIX_SETTINGS=path, PELLIX_RUN_DIR=self.settings + "/run")
        self.server = subprocess.Popen(["ip", "netns", "exec", self.B, PROGRAM], env=environment,
                                       cwd=self.settings, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL)
        enter_named(self.B)
        try:
            deadline = time.monotonic() + 20
            while True:
                try:
                    socket.create_connection(("127.0.0.1", PROGRAM_PORT), timeout=1).close()
                    break
                except OSError:
                    self.assertLess(time.monotonic(), deadline, "the program does not listen")
                    time.sleep(0.1)
            self.client = zeep.Client(WSDL)
            self.service = self.client.create_service("{http://tempuri.org/ns.xsd}pellix",
                                                      "http://127.0.0.1:%d/" % PROGRAM_PORT)
        finally:
            enter(ROOT_NS)

    def call(self, name, **arguments):
        enter_named(self.B)
        try:
            return getattr(self.service, name)(**arguments)
        finally:
            enter(ROOT_NS)

    def stop_server(self, sig=signal.SIGTERM):
        self.server.send_signal(sig)
        self.assertEqual(self.server.wait(timeout=30), 0 if sig == signal.SIGTERM else -sig)
        for stream in (self.server.stdin, self.server.stdout):
            if stream is not None:
                stream.close()
        self.server = None

    def nic_binding(self):
        path = self.settings + "/PellixServer.ini"
        if not os.path.exists(path):
            return None
        with open(path) as settings:
            for line in settings:
                if line.lower().startswith("nicbinding="):
                    return line.split("=", 1)[1].strip().strip('"')
        return None

    def define_both(self):
        self.assertTrue(self.call("ConnectToServer").bConnectToServer)
        info = self.call("GetDriverInfo")
        self.assertTrue(info.bDriverInfoReturned)
        names = [bytes(int(b.text) & 0xFF for b in entry.find("FriendlyName")).split(b"\0")[0]
                 for entry in items(info.InterfaceInfo)[:info.NumberOfInterface]]
        self.assertIn(b"px-a", names)
        self.assertIn(b"px-b", names)
        for side, name, other in (("INTERFACE-A", "px-a", "px-b"), ("INTERFACE-B", "px-b", "px-a")):
            self.assertTrue(self.call("DefineInterface",
                                      pDefineInterface=side_record(side, name),
                                      pOppositeInterface=side_record("INTERFACE-A", other)))

    def activate_both(self):
        for side in ("INTERFACE-A", "INTERFACE-B"):
            self.assertTrue(self.call("ActiveInterface", nInterfaceToActivate=side))
        time.sleep(0.3)  # the adapter threads take their interfaces

    def drain(self):
        while True:
            try:
                self.receiver.recv(65536)
            except BlockingIOError:
                return

    def count_received(self, quiet=0.5):
        count = 0
        deadline = time.monotonic() + quiet
        while time.monotonic() < deadline:
            try:
                data = self.receiver.recv(65536)
            except BlockingIOError:
                time.sleep(0.005)
                continue
            if len(data) >= 14 and struct.unpack("!H", data[12:14])[0] == TEST_ETHERTYPE:
                count += 1
                deadline = time.monotonic() + quiet
        return count

    def assert_unbound(self):
        self.assertEqual(addresses(self.B, "px-a"), [])
        self.assertEqual(addresses(self.B, "px-b"), [])
        self.assertEqual(disable_ipv6(self.B, "px-a"), "1")
        record = self.nic_binding()
        self.assertIn(" 'px-a' 'ipv4 ipv6 inet=10.88.0.1/24", record)
        self.assertIn(" 'px-b' 'ipv4 inet=10.89.0.1/16", record)

    def assert_restored(self):
        self.assertEqual(addresses(self.B, "px-a"), self.before["px-a"])
        self.assertEqual(addresses(self.B, "px-b"), self.before["px-b"])
        self.assertEqual(disable_ipv6(self.B, "px-a"), "0")
        self.assertEqual(disable_ipv6(self.B, "px-b"), "1")
        self.assertEqual(self.nic_binding(), "")

    def test_sides_relay_count_and_give_the_interfaces_back_at_shutdown(self):
        self.start_server()
        self.define_both()
        # One interface for both sides is refused, and both sides keep theirs: they relay below.
        self.assertFalse(self.call("DefineInterface",
                                   pDefineInterface=side_record("INTERFACE-B", "px-a"),
                                   pOppositeInterface=side_record("INTERFACE-A", "px-a")))
        self.assert_unbound()
        self.activate_both()

        stats = self.call("GetFlowStats")  # the first poll after the registration primes
        self.assertTrue(stats.bStatsReturned)
        self.drain()
        for sequence in range(300):
            self.sender.send(frame(200, sequence))
        self.assertEqual(self.count_received(), 300)
        stats = self.call("GetFlowStats")
        self.assertTrue(stats.bStatsReturned)
        rows = [[record(side) for side in items(row)] for row in items(stats.StatInterface)]
        # Row 17 holds the side totals plus the frames no flow took: each relayed frame twice.
        a, b = rows[17][0], rows[17][1]
        self.assertEqual((a.PacketReceived, a.ByteReceived), (600, 600 * 200))
        self.assertEqual((b.PacketSent, b.ByteSent), (600, 600 * 200))
        self.assertEqual((a.PacketSent, b.PacketReceived), (0, 0))
        self.assertTrue(all(rows[flow][side].PacketReceived == 0
                            for flow in range(17) for side in (0, 1)))
        rows = items(self.call("GetFlowStats").StatInterface)
        again = [record(side) for side in items(rows[17])]
        self.assertEqual((again[0].PacketReceived, again[1].ByteSent), (0, 0))

        self.assertTrue(self.call("InactiveInterface", nInterfaceToInactivate="INTERFACE-A"))
        time.sleep(0.2)
        self.drain()
        for sequence in range(50):
            self.sender.send(frame(200, sequence))
        self.assertEqual(self.count_received(), 0)

        self.stop_server(signal.SIGTERM)
        self.assert_restored()

    def test_a_killed_server_gives_the_interfaces_back_at_its_next_start(self):
        self.start_server()
        self.define_both()
        self.stop_server(signal.SIGKILL)
        self.assertEqual(addresses(self.B, "px-a"), [])
        self.start_server()
        self.assert_restored()
        self.stop_server(signal.SIGTERM)
        self.assert_restored()

    def test_the_program_gives_the_interfaces_back_at_shutdown_and_after_a_kill(self):
        self.start_program()
        self.define_both()
        self.assert_unbound()
        self.stop_server(signal.SIGTERM)
        self.assert_restored()

        self.start_program()
        self.define_both()
        self.assert_unbound()
        self.stop_server(signal.SIGKILL)
        self.assertEqual(addresses(self.B, "px-a"), [])
        self.start_program()
        self.assert_restored()
        self.stop_server(signal.SIGTERM)
        self.assert_restored()

    def test_a_stop_during_costly_requests_ends_within_seconds(self):
        """SIGTERM while other addresses send requests whose reference resolution would cost the
        runtime minutes (chains of href/id pairs): the program ends within seconds and gives the
        interfaces back."""
        self.start_program()
        self.define_both()
        self.assert_unbound()
        envelope = ('<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope '
                    'xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" '
                    'xmlns:ns="http://tempuri.org/ns.xsd"><SOAP-ENV:Body>%s'
                    '</SOAP-ENV:Body></SOAP-ENV:Envelope>')

        def chain(pairs):
            links = "".join('<int id="_%d" href="#_%d"/>' % (i, i + 1) for i in range(pairs))
            body = envelope % ('<ns-StopFlow><nFlowId href="#_0"/></ns-StopFlow>' + links +
                               '<int id="_%d">1</int>' % pairs)
            return ("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
                    "Content-Length: %d\r\n\r\n%s" % (len(body), body)).encode()

        enter_named(self.B)
        try:
            sockets = []
            for index, pairs in enumerate((3000, 5000, 20000, 100000)):
                connection = socket.socket()
                connection.bind(("127.0.0.%d" % (2 + index), 0))
                connection.connect(("127.0.0.1", PROGRAM_PORT))
                sockets.append((connection, chain(pairs)))
        finally:
            enter(ROOT_NS)
        senders = [threading.Thread(target=connection.sendall, args=(request,), daemon=True)
                   for connection, request in sockets]
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join(timeout=20)
        time.sleep(1)  # the requests are being read and resolved
        started = time.monotonic()
        self.server.send_signal(signal.SIGTERM)
        try:
            code = self.server.wait(timeout=15)
        except subprocess.TimeoutExpired:
            code = None
        elapsed = time.monotonic() - started
        for connection, _ in sockets:
            connection.close()
        self.assertEqual(code, 0, "the program did not end within 15 s of SIGTERM")
        self.assertLess(elapsed, 10)
        self.server = None
        self.assert_restored()

    def test_alarm_counts_a_refused_frame_and_stays(self):
        self.start_server()
        self.define_both()
        self.activate_both()
        alarm = self.call("GetAlarm")
        self.assertTrue(alarm.bAlarmReturned)
        self.sender.send(frame(20))  # shorter than 34 bytes: refused on side A
        time.sleep(0.3)
        first = self.call("GetAlarm")
        self.assertEqual(record(items(first.sAlarmTx)[0]).NbPacketLost, 1)
        self.assertEqual(record(items(first.sAlarmTx)[0]).NbByteLost, 20)
        second = self.call("GetAlarm")
        self.assertEqual(alarm_counts(first), alarm_counts(second))
        self.stop_server()

    def test_frames_the_kernel_dropped_while_the_server_stalled_are_counted(self):
        """The whole server stopped while more frames arrive on side A than its receive ring
        holds: the kernel drops the rest, and the answers a client reads count every one of them
        (alarm block and side A's totals), so that each frame sent is read or counted lost."""
        self.start_server()
        self.define_both()
        self.activate_both()
        self.call("GetFlowStats")  # clears the statistics
        before = record(items(self.call("GetAlarm").sAlarmTx)[0]).NbPacketLost
        sent = 24000  # the ring holds 16384
        os.kill(self.server.pid, signal.SIGSTOP)
        try:
            # On a loaded machine the server's threads may go on reading for a while after the
            # signal: the frames go once every one of them has stopped.
            wait_stopped(self.server.pid)
            for sequence in range(sent):
                self.sender.send(frame(60, sequence))
                # On a loaded machine the kernel's receive work may lag behind the sender: its
                # input backlog (1000 frames per CPU) would drop frames nobody counts, and frames
                # still in it at the resumption would be read rather than dropped. The sender
                # lets it empty now and then, and before the server resumes, so that each frame
                # meets the stopped server's full ring: read from it or counted dropped.
                if sequence % 500 == 499:
                    wait_for_kernel_backlog()
            wait_for_kernel_backlog()
        finally:
            os.kill(self.server.pid, signal.SIGCONT)
        time.sleep(1.0)
        dropped = record(items(self.call("GetAlarm").sAlarmTx)[0]).NbPacketLost - before
        # The ring holds 16384 frames; a few more may be read before the stop takes effect.
        self.assertGreater(dropped, sent - 16384 - 256)
        totals = record(items(items(self.call("GetFlowStats").StatInterface)[17])[0])
        self.assertEqual(totals.PacketLost, dropped)
        # Row 17 counts a relayed frame twice (side total and no flow), a dropped one once.
        self.assertEqual((totals.PacketReceived - dropped) // 2 + dropped, sent)
        self.assertEqual(record(items(self.call("GetAlarm").sAlarmTx)[0]).NbPacketLost - before,
                         dropped)
        self.stop_server()

    def test_server_info_busy_and_idle_and_unit_switch(self):
        self.start_server()
        self.assertTrue(self.call("ConnectToServer").bConnectToServer)
        first = self.call("GetServerInfo")
        self.assertTrue(first.bServerInfoReturned)
        self.assertEqual(first.nCPUUsage, 0)  # the first sample primes the meter

        def machine_counters():
            with open("/proc/stat") as stat:
                fields = [int(v) for v in stat.readline().split()[1:9]]
            return fields[3] + fields[4], sum(fields)

        def measured_load(seconds):
            """The server's load over an interval, and the load /proc/stat shows over it."""
            idle0, total0 = machine_counters()
            self.call("GetServerInfo")
            time.sleep(seconds)
            info = self.call("GetServerInfo")
            idle1, total1 = machine_counters()
            self.assertTrue(info.bServerInfoReturned)
            truth = 100 * (1 - (idle1 - idle0) / max(total1 - total0, 1))
            return info.nCPUUsage, truth

        # The machine may run other work: "idle" is whatever it does without ours.
        idle, truth = measured_load(1.5)
        self.assertTrue(0 <= idle <= 100)
        self.assertAlmostEqual(idle, truth, delta=15)
        spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                    for _ in range(os.cpu_count() or 1)]
        try:
            time.sleep(0.5)
            busy, truth = measured_load(1.5)
        finally:
            for spinner in spinners:
                spinner.kill()
                spinner.wait()
        self.assertGreaterEqual(busy, 80)
        self.assertAlmostEqual(busy, truth, delta=15)

        self.assertTrue(self.call("ChangeUnit", bUseKibi=True))
        self.assertTrue(self.call("ChangeUnit", bUseKibi=True))
        self.assertEqual(self.rings()[2], 1)
        self.assertTrue(self.call("ChangeUnit", bUseKibi=False))
        self.assertEqual(self.rings()[2], 0)
        self.stop_server()

    def rings(self):
        self.server.stdin.write("rings\n")
        self.server.stdin.flush()
        fields = self.server.stdout.readline().split()
        return int(fields[1]), int(fields[3]), int(fields[5]), [int(v) for v in fields[7:]]

    def test_rings_follow_a_steady_stream(self):
        """A steady stream polled every 2.5 s: each second wholly inside two polls shows the rate
        that was sent between them (the poll spreads its counts over the seconds it covers)."""
        self.start_server()
        self.define_both()
        self.activate_both()
        self.call("GetFlowStats")
        length, per_second, batches = 500, 2000, 200  # 1 MB/s, sent in 5 ms batches
        now, _, _, _ = self.rings()
        offset = now - int(time.monotonic() * 1000)

        def clock():  # the server's activity clock, in ms
            return int(time.monotonic() * 1000) + offset

        start = time.monotonic()
        next_poll = start + 2.5
        polls, batch_times = [], []
        sent = 0
        for tick in range(12 * batches):
            due = start + tick / batches
            while time.monotonic() < due:
                pass
            for _ in range(per_second // batches):
                self.sender.send(frame(length, sent))
                sent += 1
            batch_times.append(clock())
            if time.monotonic() >= next_poll:
                polls.append(clock())
                self.call("GetFlowStats")
                next_poll += 2.5
        time.sleep(0.2)
        self.call("GetFlowStats")
        _, _, _, ring = self.rings()

        batch_bytes = per_second // batches * length
        checked = 0
        for begin, end in zip(polls, polls[1:]):
            sent_bytes = batch_bytes * sum(1 for t in batch_times if begin <= t < end)
            # Row 17 counts each relayed frame twice: the side total and the no-flow frames.
            rate = 2 * sent_bytes * 1000 / (end - begin)
            self.assertAlmostEqual(rate / (2 * per_second * length), 1.0, delta=0.1,
                                   msg="the sender could not keep its pace")
            for second in range(begin // 1000 + 1, end // 1000):
                self.assertAlmostEqual(ring[second % 60] / rate, 1.0, delta=0.02,
                                       msg="second %d between polls at %d and %d ms: %d bytes, "
                                           "%.0f sent" % (second, begin, end, ring[second % 60],
                                                          rate))
                checked += 1
        self.assertGreaterEqual(checked, 4)
        self.stop_server()


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("needs root (network namespaces)")
        sys.exit(0)
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
