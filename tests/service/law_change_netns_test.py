#!/usr/bin/python3
"""Laws changed on a running flow: the server program in network namespaces, driven by this
test's SOAP client while datagrams cross it at thousands a second. Each row changes one law kind
several times and checks from the far end that no datagram escaped the laws (none is let through
a 100 % law, none leaves undelayed by a delay law), that the direction kept its order (Ethernet
mode), and for a throughput law that the link never carried more than the faster of the two
rates and, after a change from a slow law with a backlog to a fast one, carried the fast rate, the
frames already queued included. A last row uploads a configuration with new values of the same law numbers on the running
flow and measures the new values at the far end.

usage: law_change_netns_test.py PROGRAM EXAMPLE WSDL   (as root)

The namespaces, the server and the client are those of in_force_netns_test.py.
"""
import os
import re
import sys
import time
import unittest
import urllib.request

from lxml import etree

import in_force_netns_test as in_force
from in_force_netns_test import law, udp_filter
from netns_udp import paced_stream

RATE = 2500  # datagrams a second
SECONDS = 4.0  # of each row's stream
CHANGES = 8  # law changes during a row's stream
PAYLOAD = 64

SETTINGS = {"nDriverA": -1, "nDriverB": -1, "nRefreshIHM": 1, "nEchantillon": 2,
            "lBufferMultiFlux": 2, "bModeEthernet": 1}


def reordered(received):
    """Pairs received one after the other whose sequence numbers went backwards."""
    return sum(1 for first, then in zip(received, received[1:]) if then[0] < first[0])


# Bytes a datagram takes on a router law's link: IP and UDP headers, sequence, time and payload.
LINK_BYTES = 20 + 8 + 12 + PAYLOAD


def fastest(received, window=0.5):
    """The highest rate (kbit/s of 1024 bits, as the laws count) received in any `window`
    seconds."""
    times = sorted(at for _, _, at in received)
    best, first = 0, 0
    for last in range(len(times)):
        while times[last] - times[first] > window:
            first += 1
        best = max(best, last - first + 1)
    return best * LINK_BYTES * 8 / 1024 / window


# One row per law kind and mode: (name, kind, two law entries of the kind (numbers 1 and 2), what
# each change sends: (law number, new first parameter or None), and the check of the far end).
ALL_LOST = {"all lost": True}
DELAYED = {"at least": 0.015}
ROWS = [
    ("loss 100 %", "loss",
     [law("all lost", 8, tPercent={"d": 100}), law("all lost too", 8, tPercent={"d": 100})],
     [(2, None), (2, 100.0), (1, None), (1, 100.0)], ALL_LOST),
    ("loss 100 % by duration", "loss",
     [law("all lost by duration", 9, tPercentDuration={
         "nNumberOfItems": 1, "LossAndDurationTab": {"item": [{"nPercent": 100,
                                                               "nDuration": 600000}]}}),
      law("all lost", 8, tPercent={"d": 100})],
     [(2, None), (1, None)], ALL_LOST),
    ("content change of every frame", "content",
     [law("change all", 8, tPercent={"d": 100}), law("change all too", 8, tPercent={"d": 100})],
     [(2, None), (1, None)], ALL_LOST),
    ("constant delay 30 / 20 ms", "delay",
     [law("30 ms", 0, tFixe={"dRetardFixe": 30}), law("20 ms", 0, tFixe={"dRetardFixe": 20})],
     [(2, None), (2, 25.0), (1, None), (1, 30.0)], DELAYED),
    ("jitter 20 to 40 ms", "delay",
     [law("jitter", 1, tUniform={"dAlpha": 20, "dBeta": 40}),
      law("30 ms", 0, tFixe={"dRetardFixe": 30})],
     [(2, None), (1, None)], DELAYED),
    # Both rates above the stream's (some 2,000 kbit/s): no backlog builds up.
    ("router 4000 / 3000 kbit/s", "delay",
     [law("router 4000", 5, tThroughput={"unThroughput": 4000, "unConstantDelay": 20,
                                          "unMaxMemory": 0}),
      law("router 3000", 5, tThroughput={"unThroughput": 3000, "unConstantDelay": 20,
                                          "unMaxMemory": 0})],
     [(2, None), (1, None)], DELAYED),
    # Both rates below the stream's: the link is busy throughout and its 32 KB buffer full. It
    # never carries more than the faster law, and no frame waits longer than a full buffer takes
    # at the slower one (256 ms) and the constant delay.
    ("router 1500 / 1000 kbit/s with a buffer", "delay",
     [law("router 1500", 5, tThroughput={"unThroughput": 1500, "unConstantDelay": 20,
                                          "unMaxMemory": 32}),
      law("router 1000", 5, tThroughput={"unThroughput": 1000, "unConstantDelay": 20,
                                          "unMaxMemory": 32})],
     [(2, None), (1, None)], {"at least": 0.015, "at most": 0.45, "kbit/s": 1500}),
    # A slow law whose 64 KB buffer fills (10 s of sending at 50 kbit/s) and a fast one, changed
    # in turn, the last change to the fast one: from each change on the frames already queued
    # leave at the new rate, so that the backlog drains in half a second at 1000 kbit/s, where
    # it would take 10 s at the old rate.
    ("router 50 / 1000 kbit/s with a buffer", "delay",
     [law("router 50", 5, tThroughput={"unThroughput": 50, "unConstantDelay": 20,
                                        "unMaxMemory": 64}),
      law("router 1000", 5, tThroughput={"unThroughput": 1000, "unConstantDelay": 20,
                                          "unMaxMemory": 64})],
     [(1, None), (2, None)],
     {"at least": 0.015, "at most": 2.5, "kbit/s": 1000, "after the last change": 500}),
]


class LawChangeTest(in_force.InForceTest):
    def configure(self, kind, entries, sides=(0,)):
        """Flow 0 takes UDP 5000 on both sides; law 1 of `kind` on its `sides`, entries 1 and 2 of
        the list as given; Ethernet mode."""
        lists = {"loss": "sLawListPerte", "delay": "sLawListRetard", "content": "sLawListPacket"}
        numbers = {"loss": "anLawPerte", "delay": "anLawRetard", "content": "anLawPacket"}
        context = {"anMask": in_force.per_flow({(0, 0): 1, (0, 1): 1}),
                   "sMaskList": {"item": [{}, udp_filter("UDP 5000")]},
                   "sConfiguration": SETTINGS,
                   numbers[kind]: in_force.per_flow({(0, side): 1 for side in sides}),
                   lists[kind]: {"item": [{}] + entries}}
        if kind == "content":
            context["sParamImpairment"] = {"item": [{}] + [{
                "nOffsetStart": 60, "nOffsetLength": 1, "nNumberOfBytes": 1,
                "nImpairmentMode": "INVERT-BITS"}] * len(entries)}
        self.upload(context)

    def upload(self, context):
        """ns-ChangeContext (in DIME, as the client sends it), then the settings' Ethernet mode."""
        arguments = {"pContext": context, "sLossFile": {"item": []}, "sDelayFile": {"item": []}}

        def send():
            message = self.client.create_message(self.service, "ChangeContext", **arguments)
            records = [("", "http://schemas.xmlsoap.org/soap/envelope/", 2,
                        etree.tostring(message))]
            request = urllib.request.Request(self.url, data=in_force.dime(records),
                                             headers={"Content-Type": "application/dime"})
            with urllib.request.urlopen(request, timeout=30) as reply:
                return reply.read().decode()

        self.assertIn("<pbContextAndFilesReceived>true<", self.on_b(send))
        self.assertTrue(self.call("ChangeConfiguration", sNewConfig=SETTINGS))

    def change(self, kind, number, value):
        """One law change of flow 0, side A; returns the server's answer."""
        where = {"nFlowId": 0, "nInterfaceConcerned": "INTERFACE-A"}
        parameters = {"nNumOfParameters": 0 if value is None else 1, "lParam1": value or 0.0,
                      "lParam2": 0.0}
        if kind == "loss":
            return self.call("ChangeLossLaw", nLossLawId=number, sNP=parameters, **where)
        if kind == "delay":
            return self.call("ChangeDelayLaw", nDelayLawId=number, sNP=parameters, **where)
        return self.call("ChangePacketImpairmentLaw", nPacketImpairmentLawId=number, **where)

    def stream_with_changes(self, kind, changes):
        """A row's stream, the changes spread over its middle; returns what was received and the
        server's answers to the changes."""
        answers, times = [], []
        plan = [changes[i % len(changes)] for i in range(CHANGES)]

        def change():
            answers.append(self.change(kind, *plan[len(answers)]))
            times.append(time.monotonic())

        def during(fraction):
            due = int((fraction - 0.1) / 0.8 * CHANGES) + 1 if fraction > 0.1 else 0
            while len(answers) < min(due, CHANGES):
                change()

        received = paced_stream(self.L, self.R, in_force.RIGHT_IP, 5000, int(RATE * SECONDS), RATE,
                                payload=PAYLOAD, during=during)
        while len(answers) < CHANGES:
            change()
        return received, answers, times

    def test_laws_changed_on_a_running_flow_let_no_frame_escape_and_keep_the_order(self):
        self.register()
        self.define_sides()
        for name, kind, entries, changes, check in ROWS:
            with self.subTest(name):
                self.configure(kind, entries)
                self.start({"loss": in_force.LOSS_OK, "delay": in_force.DELAY_OK,
                            "content": in_force.CONTENT_OK}[kind])
                received, answers, times = self.stream_with_changes(kind, changes)
                self.assertEqual(answers, [True] * CHANGES)
                sent = int(RATE * SECONDS)
                delays = [delay for _, delay, _ in received]
                # The figures, for whoever reads the log.
                print("%s: %d of %d received, %d pairs out of order, delays %.1f to %.1f ms, "
                      "fastest %.0f kbit/s" % (name, len(received), sent, reordered(received),
                                               min(delays or [0]) * 1000,
                                               max(delays or [0]) * 1000, fastest(received)),
                      file=sys.stderr)
                if "all lost" in check:
                    self.assertEqual(len(received), 0, "%d of %d escaped" % (len(received), sent))
                else:
                    early = [d for d in delays if d < check["at least"]]
                    self.assertEqual(len(early), 0, "%d of %d left undelayed (%.1f ms)"
                                     % (len(early), len(received), min(early or [0]) * 1000))
                    self.assertEqual(reordered(received), 0, "pairs out of order")
                if "after the last change" in check:
                    # The rate the far end received in the second after the last change (from
                    # 0.2 s on, the link busy throughout with the frames queued before it).
                    second = [at for _, _, at in received if 0.2 <= at - times[-1] < 1.2]
                    after = len(second) * LINK_BYTES * 8 / 1024
                    print("%s: %.0f kbit/s in the second after the last change"
                          % (name, after), file=sys.stderr)
                    self.assertGreater(after, check["after the last change"])
                if "kbit/s" in check:
                    self.assertLess(fastest(received), check["kbit/s"] * 1.15)
                    self.assertLess(max(delays), check["at most"])
                elif "at least" in check:
                    self.assertGreater(len(received), sent * 0.9)
                # The last change's operator line names its law.
                last = entries[plan_last(changes) - 1]
                name_text = bytes(last["Identification"]["item"]).split(b"\0")[0].decode()
                self.assertRegex(self.server_log(), r"%s: In force: flow 0: side A filter 'UDP "
                                 r"5000' [^,]*%s '%s'" % (OPERATIONS[kind], kind,
                                                          re.escape(name_text)))
                self.assertTrue(self.call("StopFlow", nFlowId=0))
        self.unregister()

    def test_a_configuration_uploaded_on_a_running_flow_decides_its_next_frames(self):
        self.register()
        self.define_sides()
        before = [law("20 % loss", 8, tPercent={"d": 20})]
        self.configure("loss", before)
        self.start(in_force.LOSS_OK)
        counts = []
        for percent in (20, 5):
            if percent == 5:
                self.configure("loss", [law("5 % loss", 8, tPercent={"d": 5})])
                time.sleep(0.5)
            sent = 4000
            received = paced_stream(self.L, self.R, in_force.RIGHT_IP, 5000, sent, RATE,
                                    payload=PAYLOAD)
            counts.append(100.0 * (sent - len(received)) / sent)
            print("context with %d %%: %.1f %% lost" % (percent, counts[-1]), file=sys.stderr)
        # 4000 draws: the share lost is within 3 points of each law's.
        self.assertLess(abs(counts[0] - 20), 3, counts)
        self.assertLess(abs(counts[1] - 5), 3, counts)
        self.assertIn("ns_ChangeContext: In force: flow 0: side A filter 'UDP 5000' loss '5 % loss'",
                      self.server_log())
        self.assertTrue(self.call("StopFlow", nFlowId=0))
        self.unregister()


OPERATIONS = {"loss": "ns_ChangeLossLaw", "delay": "ns_ChangeDelayLaw",
              "content": "ns_ChangePacketImpairmentLaw"}


def plan_last(changes):
    return changes[(CHANGES - 1) % len(changes)][0]


def load_tests(loader, standard, pattern):
    """This file's tests only."""
    return unittest.TestSuite(LawChangeTest(name) for name in sorted(LawChangeTest.__dict__)
                              if name.startswith("test_"))


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("needs root (network namespaces)")
        sys.exit(0)
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
