#!/usr/bin/python3
"""The guide's example client, examples/impair.py, against a stand-in for the service (no server,
no root): its argument checks, what its report makes of the counters, the statistics read after
the flow's stop, and an interrupt that comes while the server starts the flow.

usage: impair_example_test.py EXAMPLE
"""
import importlib.util
import signal
import subprocess
import sys
import unittest
from types import SimpleNamespace

from lxml import etree

EXAMPLE = sys.argv[1]
spec = importlib.util.spec_from_file_location("impair", EXAMPLE)
impair = importlib.util.module_from_spec(spec)
spec.loader.exec_module(impair)


def record(**counters):
    element = etree.Element("item")
    for name in ("PacketReceived", "PacketFiltered", "PacketLost", "PacketDelayed", "PacketSent"):
        etree.SubElement(element, name).text = str(counters.get(name, 0))
    return element


def flow_stats(cells):
    """A GetFlowStats answer: `cells` {(row, side): {counter: value}}, the rest 0."""
    rows = [[record(**cells.get((row, side), {})) for side in (0, 1)] for row in range(18)]
    return SimpleNamespace(StatInterface=rows)


def alarm(lost):
    entries = []
    for value in lost:
        entry = etree.Element("item")
        etree.SubElement(entry, "NbPacketLost").text = str(value)
        entries.append(entry)
    return SimpleNamespace(bAlarmReturned=True, sAlarmTx=entries)


class Service:
    """The operations run() calls. The statistics answer `after_stop` once StopFlow was called,
    nothing before; the alarm block answers `alarms` in turn."""

    def __init__(self, after_stop=None, alarms=((0, 0), (0, 0)), start=None):
        self.after_stop = after_stop or {}
        self.alarms = list(alarms)
        self.start = start
        self.calls = []

    def ConnectToServer(self):
        self.calls.append("ConnectToServer")
        return SimpleNamespace(bConnectToServer=True)

    def GetFlowStats(self):
        return flow_stats(self.after_stop if "StopFlow" in self.calls else {})

    def GetAlarm(self):
        return alarm(self.alarms.pop(0))

    def StartFlow(self, stStartFlow):
        self.calls.append("StartFlow")
        if self.start:
            self.start()
        return True

    def StopFlow(self, nFlowId):
        self.calls.append("StopFlow")
        return True

    def DisconnectFromServer(self, bStartBoth):
        self.calls.append("DisconnectFromServer")
        return True


def session(service, *arguments):
    sys.argv = ["impair.py", "--side-a", "a", "--side-b", "b", "--udp-dport", "5000",
                "--seconds", "0", *arguments]
    options = impair.arguments()
    run = impair.Session.__new__(impair.Session)
    run.options = options
    run.flow_started = False
    run.service = service
    run.define_sides = lambda names: None
    run.configure = lambda: None
    return run


class ExampleReport(unittest.TestCase):
    def report(self, service, *arguments):
        out = []
        impair.print = lambda *a, **k: out.append(" ".join(str(x) for x in a))
        try:
            session(service, *arguments).run()
        finally:
            del impair.print
        return "\n".join(out)

    def test_the_flow_line_is_the_flows_and_the_sides_losses_are_apart(self):
        # Flow 0 on side A took 500 frames and lost 100; the side dropped 8000 frames of all its
        # traffic before reading them (row 17 and the alarm block), and refused 3 more. Side B's
        # flow took 200 frames and lost none; its alarm block grew by 20 (no drops).
        cells = {(0, 0): {"PacketFiltered": 500, "PacketLost": 100},
                 (17, 0): {"PacketFiltered": 9000, "PacketLost": 8100},
                 (0, 1): {"PacketFiltered": 200}, (17, 1): {"PacketFiltered": 200}}
        cases = [
            ("no throughput law", (), (5000, 5000 + 8003),
             ["flow 0, side A: 100 of 500 frames lost (20.00 %)",
              "side A: 8000 frames of all its traffic dropped before the server read them",
              "side A: 3 frames of all its traffic refused or not sent",
              "flow 0, side B: 0 of 200 frames lost (0.00 %)",
              "side B: 20 frames of all its traffic refused or not sent"]),
            # With a throughput law the alarm's growth beyond the drops is the flow's refusals;
            # the alarm's total before the flow started is no part of it.
            ("throughput law", ("--throughput", "500"), (5000, 5000 + 8030),
             ["flow 0, side A: 130 of 530 frames lost (24.53 %)",
              "  of them 30 refused for lack of buffer",
              "side A: 8000 frames of all its traffic dropped before the server read them",
              "flow 0, side B: 20 of 220 frames lost (9.09 %)",
              "  of them 20 refused for lack of buffer (side B's"]),
            # A throughput law on side A alone: side B's growth is its own refusals, no flow's.
            ("throughput law on side A", ("--throughput", "500", "--direction", "a"),
             (5000, 5000 + 8030),
             ["flow 0, side A: 130 of 530 frames lost (24.53 %)",
              "  of them 30 refused for lack of buffer (side A's",
              "flow 0, side B: 0 of 200 frames lost (0.00 %)",
              "side B: 20 frames of all its traffic refused or not sent"]),
        ]
        for name, arguments, side_a_alarm, lines in cases:
            with self.subTest(name):
                service = Service(after_stop=cells,
                                  alarms=((side_a_alarm[0], 7), (side_a_alarm[1], 27)))
                output = self.report(service, *arguments)
                for line in lines:
                    self.assertIn(line, output)

    def test_the_statistics_are_read_after_the_stop(self):
        # Frames the flow took in its last moments are counted by the read after StopFlow.
        service = Service(after_stop={(0, 0): {"PacketFiltered": 50, "PacketLost": 10}})
        output = self.report(service)
        self.assertIn("flow 0, side A: 10 of 50 frames lost (20.00 %)", output)

    def test_an_interrupt_during_the_start_stops_the_flow(self):
        def interrupted():
            raise impair.Interrupted(signal.SIGINT)

        service = Service(start=interrupted)
        with self.assertRaises(impair.Interrupted):
            self.report(service)
        self.assertEqual(service.calls,
                         ["ConnectToServer", "StartFlow", "StopFlow", "DisconnectFromServer"])


class ExampleArguments(unittest.TestCase):
    def test_values_out_of_range_are_refused_before_the_server_is_called(self):
        # Port 9 of 127.0.0.1 is closed: a call to the server would say it does not answer.
        base = ["--server", "127.0.0.1:9", "--side-a", "a", "--side-b", "b"]
        cases = [
            (["--udp-dport", "70000"], "--udp-dport 70000 is out of range: 0 to 65535"),
            (["--udp-dport", "-1"], "--udp-dport -1 is out of range"),
            (["--udp-dport", "5000", "--loss", "150"], "--loss 150.0 is out of range: 0 to 100"),
            (["--udp-dport", "5000", "--loss", "nan"], "--loss nan is out of range"),
            (["--udp-dport", "5000", "--delay", "-5"], "--delay -5.0 is out of range"),
            (["--udp-dport", "5000", "--throughput", "0"],
             "--throughput 0 is out of range: 1 to 4294967295"),
            (["--udp-dport", "5000", "--throughput", "4294967296"], "--throughput 4294967296"),
            (["--udp-dport", "5000", "--throughput", "500", "--buffer", "-1"],
             "--buffer -1 is out of range"),
        ]
        for arguments, said in cases:
            with self.subTest(" ".join(arguments)):
                result = subprocess.run([sys.executable, EXAMPLE, *base, *arguments],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, timeout=60)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(said, result.stderr)
                self.assertNotIn("does not answer", result.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
