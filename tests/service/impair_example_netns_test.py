#!/usr/bin/python3
"""The guide's example client, examples/impair.py, against the server program in network
namespaces: the loss and the delay it configures are measured at the far end, and after it was
interrupted, nothing of them is left (unless it was asked to leave them running).

usage: impair_example_netns_test.py PROGRAM EXAMPLE WSDL   (as root)

Three namespaces joined by veth pairs (ns L --px-left/px-a-- ns B --px-b/px-right-- ns R). The
server program runs in ns B on its own port, with a settings file and a working directory of its
own; the example runs in ns B as a user would run it beside the server; UDP datagrams go from a
host address in ns L to one in ns R.
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from netns_udp import enter, udp_stream


PROGRAM, EXAMPLE, WSDL = sys.argv[1], sys.argv[2], sys.argv[3]
PORT = 18082  # in ns B only
LEFT_IP, RIGHT_IP = "10.91.0.1", "10.91.0.2"


def run(command, check=True):
    result = subprocess.run(command, shell=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    if check and result.returncode != 0:
        raise RuntimeError("%s: %s" % (command, result.stdout))
    return result.stdout


class ImpairExampleTest(unittest.TestCase):
    def setUp(self):
        base = "pxie-%d-" % os.getpid()
        self.L, self.B, self.R = base + "L", base + "B", base + "R"
        self.delete_namespaces()
        for ns in (self.L, self.B, self.R):
            run("ip netns add " + ns)
            run("ip -n %s link set lo up" % ns)
        run("ip -n %s link add px-left type veth peer name px-a netns %s" % (self.L, self.B))
        run("ip -n %s link add px-right type veth peer name px-b netns %s" % (self.R, self.B))
        for ns, ifname, address in ((self.L, "px-left", LEFT_IP), (self.R, "px-right", RIGHT_IP)):
            run("ip netns exec %s sysctl -qw net.ipv6.conf.%s.disable_ipv6=1" % (ns, ifname))
            run("ip -n %s addr add %s/24 dev %s" % (ns, address, ifname))
            run("ip -n %s link set %s up" % (ns, ifname))
        for ifname in ("px-a", "px-b"):
            run("ip -n %s link set %s up" % (self.B, ifname))
        # Static neighbours: no ARP has to cross the bridge before the first datagram.
        mac = {}
        for ns, ifname in ((self.L, "px-left"), (self.R, "px-right")):
            mac[ifname] = re.search(r"link/ether (\S+)",
                                    run("ip -n %s -o link show %s" % (ns, ifname))).group(1)
        run("ip -n %s neigh replace %s lladdr %s dev px-left" % (self.L, RIGHT_IP, mac["px-right"]))
        run("ip -n %s neigh replace %s lladdr %s dev px-right" % (self.R, LEFT_IP, mac["px-left"]))

        self.root = tempfile.mkdtemp(prefix="pellix-impair-")
        settings = os.path.join(self.root, "PellixServer.ini")
        with open(settings, "w") as out:
            # Trace level 5 (general and flow lines): the log says when a table is in force.
            out.write("[SOFTWARE\\Orvel\\PellixServer\\7.0]\nPortNumber=%d\nTraceLevel=5\n"
                      % PORT)
        # Trace lines go to the server's standard error, and with it to its log.
        environment = dict(os.environ, PELLIX_SETTINGS=settings,
                           PELLIX_RUN_DIR=os.path.join(self.root, "run"),
                           PELLIX_DEBUG_OUTPUT="stderr")
        self.log = open(os.path.join(self.root, "server.log"), "w+")
        self.server = subprocess.Popen(["ip", "netns", "exec", self.B, PROGRAM], env=environment,
                                       cwd=self.root, stdin=subprocess.DEVNULL,
                                       stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while not self.listening():
            self.assertIsNone(self.server.poll(), "the server ended")
            self.assertLess(time.monotonic(), deadline, "the server does not listen")
            time.sleep(0.1)

    def listening(self):
        result = {}

        def probe():
            enter(self.B)
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                result["ok"] = True
            except OSError:
                result["ok"] = False

        thread = threading.Thread(target=probe)
        thread.start()
        thread.join()
        return result["ok"]

    def tearDown(self):
        if self.server.poll() is None:
            self.server.terminate()
            try:
                self.server.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
        self.log.close()
        self.delete_namespaces()
        run("rm -rf " + self.root)

    def delete_namespaces(self):
        for ns in (self.L, self.B, self.R):
            run("ip netns del %s 2>/dev/null" % ns, check=False)

    def example(self, *arguments):
        """Starts the example in ns B; its output is read line by line."""
        return subprocess.Popen(
            ["ip", "netns", "exec", self.B, "/usr/bin/python3", EXAMPLE,
             "--server", "127.0.0.1:%d" % PORT, "--wsdl", WSDL, *arguments],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def server_log(self):
        self.log.flush()
        with open(self.log.name) as log:
            return log.read()

    def traffic(self, port, count, gap):
        """Sends `count` datagrams from ns L to ns R; returns each received one's delay (s)."""
        return udp_stream(self.L, self.R, RIGHT_IP, port, count, gap)

    def test_loss_and_delay_reach_the_far_end_and_the_statistics(self):
        output, (lossy, other) = self.session(
            ["--udp-dport", "5000", "--loss", "20", "--delay", "30", "--seconds", "8",
             "--capture", "udp5000"],
            lambda: (self.traffic(5000, 500, 0.004), self.traffic(6000, 50, 0.004)),
            laws=True)

        # 20 % exactly: 20 of each 100 frames; 30 ms added to each frame that passes.
        self.assertEqual(len(lossy), 400, sorted(set(range(500)) - set(lossy))[:20])
        delays = sorted(lossy.values())
        self.assertGreaterEqual(delays[0], 0.030, delays[:3])
        self.assertLess(delays[len(delays) // 2], 0.045, delays[len(delays) // 2])
        # Another port is no flow's: all pass, undelayed.
        self.assertEqual(len(other), 50)
        self.assertLess(sorted(other.values())[25], 0.015)

        # What the example prints: the interfaces, its configuration and the statistics.
        self.assertIn("interface ", output)
        self.assertIn("flow 0: UDP destination port 5000, frames received on side A and B: "
                      "loss 20 %, delay 30 ms", output)
        self.assertIn("flow 0 captured as udp5000.pcap and udp5000.txt", output)
        row = re.search(r"^  0 +A +(\d+) +(\d+) +(\d+) +(\d+) +(\d+)$", output, re.M)
        self.assertIsNotNone(row, output)
        received, filtered, lost, delayed, _ = (int(v) for v in row.groups())
        self.assertEqual((filtered, lost, delayed), (500, 100, 400), output)
        self.assertGreaterEqual(received, 500)
        sent_b = re.search(r"^  0 +B +\d+ +\d+ +\d+ +\d+ +(\d+)$", output, re.M)
        self.assertEqual(int(sent_b.group(1)), 400, output)
        self.assertIn("flow 0, side A: 100 of 500 frames lost (20.00 %)", output)
        self.assertTrue(os.path.getsize(os.path.join(self.root, "udp5000.pcap")) > 24)

    def session(self, arguments, traffic, laws=False):
        """Runs the example on px-a/px-b with `arguments`, runs traffic() once its flow has
        started (and, with `laws`, once its tables are in force); returns the example's output and
        what traffic() returned."""
        mark = len(self.server_log())
        example = self.example("--side-a", "px-a", "--side-b", "px-b", *arguments)
        output = []
        for line in example.stdout:
            output.append(line)
            if line.startswith("flow 0 started"):
                break
        if not (output and output[-1].startswith("flow 0 started")):
            rest, errors = example.communicate(timeout=60)
            self.fail("".join(output) + rest + errors)
        if laws:
            self.wait_for_tables(mark)
        result = traffic()
        rest, errors = example.communicate(timeout=120)
        output = "".join(output) + rest
        self.assertEqual(example.returncode, 0, output + errors)
        return output, result

    def test_the_sides_drops_are_reported_apart_from_the_flows_losses(self):
        # The flow's datagrams cross a running server; then, while the server is stopped, a burst
        # of another port's datagrams overflows side A's receive ring (16384 frames). The flow's
        # line is what the wire says of the flow; the drops, of all side A's traffic, are apart.
        def traffic():
            lossy = self.traffic(5000, 500, 0.004)
            os.kill(self.server.pid, signal.SIGSTOP)
            try:
                other = self.traffic(6000, 30000, 0)
            finally:
                os.kill(self.server.pid, signal.SIGCONT)
            return lossy, other

        output, (lossy, other) = self.session(
            ["--udp-dport", "5000", "--loss", "20", "--seconds", "10"], traffic, laws=True)
        self.assertEqual(len(lossy), 400, output)
        self.assertIn("flow 0, side A: 100 of 500 frames lost (20.00 %)", output)
        dropped = re.search(r"^side A: (\d+) frames of all its traffic dropped before the server "
                            r"read them", output, re.M)
        self.assertIsNotNone(dropped, output)
        # What the burst lost on its way, at most, is the side's drops (the kernel may drop a
        # few datagrams elsewhere too: on the sending host's queue).
        self.assertGreater(int(dropped.group(1)), 0, output)
        self.assertLessEqual(int(dropped.group(1)), 30000 - len(other), output)

    def test_a_throughput_laws_refusals_are_in_the_examples_report(self):
        # 2000 datagrams at about 5000/s through 500 kbit/s with a 4 KB buffer: most find it
        # full. The flow's row counts the frames it let in; the refused ones are in side A's
        # alarm block, and the report adds them so that it says what the far end missed.
        output, arrived = self.session(
            ["--udp-dport", "5000", "--throughput", "500", "--buffer", "4", "--seconds", "6"],
            lambda: self.traffic(5000, 2000, 0.0002))
        missed = 2000 - len(arrived)
        self.assertGreater(missed, 0, output)
        report = re.search(r"^flow 0, side A: (\d+) of (\d+) frames lost", output, re.M)
        self.assertIsNotNone(report, output)
        self.assertEqual((int(report.group(1)), int(report.group(2))), (missed, 2000), output)
        self.assertIn("refused for lack of buffer (side A's alarm block, ns-GetAlarm)", output)

    def test_a_capture_holds_every_frame_the_flow_took_or_says_what_it_misses(self):
        # As fast as this client sends: the capture and the text trace hold a record for each
        # frame the flow counted, or the server's log says how many each misses.
        output, _ = self.session(
            ["--udp-dport", "5001", "--capture", "fast", "--seconds", "6"],
            lambda: self.traffic(5001, 30000, 0))
        taken = 0
        for side in "AB":
            row = re.search(r"^  0 +%s +\d+ +(\d+) +\d+ +\d+ +\d+$" % side, output, re.M)
            self.assertIsNotNone(row, output)
            taken += int(row.group(1))
        self.assertGreater(taken, 1000, output)
        with open(os.path.join(self.root, "fast.pcap"), "rb") as capture:
            data = capture.read()
        records, at = 0, 24
        while at + 16 <= len(data):
            at += 16 + int.from_bytes(data[at + 8:at + 12], "little")
            records += 1
        self.assertEqual(at, len(data))
        with open(os.path.join(self.root, "fast.txt"), newline="") as trace:
            frame_lines = [line for line in trace.read().split("\r\n")
                           if re.match(r"^\d*\t\d{4}-\d\d-\d\d  ", line)
                           and "Selection of the" not in line]
        numbers = [int(line.split("\t", 1)[0]) for line in frame_lines if line[0] != "\t"]
        self.assertEqual(numbers, sorted(numbers))  # in capture order, each line whole
        missing = re.search(r"The capture 'fast' of flow 0 misses (\d+) frames in fast.pcap and "
                            r"(\d+) lines in fast.txt", self.server_log())
        frames_missing, lines_missing = (int(missing.group(1)), int(missing.group(2))) \
            if missing else (0, 0)
        self.assertEqual(records + frames_missing, taken, output)
        self.assertEqual(len(frame_lines) + lines_missing, taken, output)

    def wait_for_tables(self, mark):
        """Waits until the server's log, past `mark`, says side A's loss and delay tables are in
        force. The server answers the flow's start before its generator threads have put them in
        force; on a loaded machine that can take a while, and frames that come before them pass
        unimpaired (a first delay of a few ms, 401 datagrams through of 500 at 20 % loss)."""
        deadline = time.monotonic() + 30
        wanted = ("LostLawThread OK (Ctxt 0/Intf 0/", "DelayThread OK (Ctxt 0/Intf 0/")
        while not all(line in self.server_log()[mark:] for line in wanted):
            self.assertLess(time.monotonic(), deadline, "the flow's tables are not in force")
            time.sleep(0.05)

    def start_flow(self, *arguments):
        """Starts the example on UDP port 5000 (50 % loss, 40 ms delay, for longer than the test)
        and returns it once its flow runs and its tables are in force."""
        mark = len(self.server_log())
        example = self.example("--side-a", "px-a", "--side-b", "px-b", "--udp-dport", "5000",
                               "--loss", "50", "--delay", "40", "--seconds", "300", *arguments)
        output = []
        for line in example.stdout:
            output.append(line)
            if line.startswith("flow 0 started"):
                self.wait_for_tables(mark)
                return example
        rest, errors = example.communicate(timeout=60)
        self.fail("".join(output) + rest + errors)

    def assert_impaired(self, impaired):
        received = self.traffic(5000, 200, 0.004)
        if impaired:
            # Half of each 100 frames of the flow, counted from wherever the law's count stands.
            self.assertLessEqual(len(received), 150)
            self.assertGreaterEqual(min(received.values()), 0.040)
        else:
            self.assertEqual(len(received), 200, sorted(set(range(200)) - set(received))[:20])
            self.assertLess(sorted(received.values())[100], 0.015)

    def test_an_interrupted_example_leaves_nothing_running_unless_asked(self):
        for number in (signal.SIGINT, signal.SIGTERM):
            example = self.start_flow()
            self.assert_impaired(True)
            example.send_signal(number)
            out, errors = example.communicate(timeout=60)
            name = signal.Signals(number).name
            self.assertEqual(example.returncode, 128 + number, out + errors)
            self.assertEqual(errors, "impair.py: interrupted by %s\n" % name)
            self.assertIn("flow 0 stopped\nunregistered\n", out)
            self.assert_impaired(False)

        # Asked to leave it running: the impairment goes on without a client, until --stop stops
        # the flow and clears the configuration.
        example = self.start_flow("--leave-running")
        example.send_signal(signal.SIGTERM)
        out, errors = example.communicate(timeout=60)
        self.assertEqual(example.returncode, 128 + signal.SIGTERM, out + errors)
        self.assertIn("flow 0 left running (--leave-running)", out)
        self.assert_impaired(True)
        stop = self.example("--stop")
        out, errors = stop.communicate(timeout=60)
        self.assertEqual(stop.returncode, 0, out + errors)
        self.assertIn("flow 0 stopped\nconfiguration cleared: no law on any flow (the installed "
                      "filters stay, impairing nothing)\nunregistered\n", out)
        self.assert_impaired(False)

        # A server that does not answer: one line.
        example = subprocess.Popen(
            ["ip", "netns", "exec", self.B, "/usr/bin/python3", EXAMPLE,
             "--server", "127.0.0.1:%d" % (PORT + 1), "--wsdl", WSDL, "--stop"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, errors = example.communicate(timeout=60)
        self.assertEqual(example.returncode, 1, out + errors)
        self.assertEqual(errors, "impair.py: the server at 127.0.0.1:%d does not answer "
                                 "ns-ConnectToServer: Connection refused\n" % (PORT + 1))

    def test_a_false_answer_names_the_operation_and_the_server_log_gives_the_reason(self):
        example = self.example("--side-a", "px-a", "--side-b", "px-b", "--udp-dport", "5000",
                               "--capture", "../x", "--seconds", "1")
        out, errors = example.communicate(timeout=60)
        self.assertEqual(example.returncode, 1, out + errors)
        self.assertIn("impair.py: ns-SetEtherealName answered false", errors)
        self.assertIn('"ns_SetEtherealName refused: ..."', errors)
        # The reason, with the flow numbered as the request numbers it.
        self.assertIn("ns_SetEtherealName refused: capture name '../x' of flow 0: \"..\" or "
                      "\".\" could name a file outside the working directory", self.server_log())
        self.assertIn("unregistered", out)
        # An interface the server does not have.
        example = self.example("--side-a", "px-a", "--side-b", "nonesuch", "--udp-dport", "5000")
        out, errors = example.communicate(timeout=60)
        self.assertEqual(example.returncode, 1, out + errors)
        self.assertIn("interface 'nonesuch' is not in the server's list", errors)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("needs root (network namespaces)")
        sys.exit(0)
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
