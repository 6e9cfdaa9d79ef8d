#!/usr/bin/python3
"""Only the configuration in force impairs: the server program in network namespaces, driven by a
SOAP client of this test's own and by the guide's example client, examples/impair.py; what each
law does (and no longer does) is seen at the far end and in the flow's counters.

usage: in_force_netns_test.py PROGRAM EXAMPLE WSDL   (as root)

The namespaces, the server and the example are those of impair_example_netns_test.py (its
fixture, not its tests). Flow 0 takes UDP to port 5000 on both sides; its laws are on side A.
"""
import concurrent.futures
import importlib.util
import os
import re
import struct
import sys
import time
import unittest
import urllib.request

import zeep
from lxml import etree

import impair_example_netns_test as example_test
from netns_udp import enter, udp_stream

# The value builders the example client sends with (text fields, [17][2] tables, criteria, laws).
_spec = importlib.util.spec_from_file_location("impair", example_test.EXAMPLE)
impair = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(impair)
text_items, per_flow, criterion, law = (impair.text_items, impair.per_flow, impair.criterion,
                                        impair.law)

NS = "http://tempuri.org/ns.xsd"
LEFT_IP, RIGHT_IP = example_test.LEFT_IP, example_test.RIGHT_IP
SLOT_DTMF = 32  # telephone events of a tracked call's RTP streams
COUNT = 100  # datagrams of each check


def udp_filter(name, telephone_events=False):
    """IPv4, UDP, destination port 5000 (written for side A), with the telephone events of a
    SIP call when asked (an application-level criterion)."""
    slots = [{} for _ in range(42)]
    slots[3] = criterion([1])
    slots[16] = criterion([17])
    slots[19] = criterion(open_text="5000")
    if telephone_events:
        slots[SLOT_DTMF] = criterion([1])
    return {"sBasic": {"Identification": text_items(name, 40), "sParam": {"item": slots},
                       "cSensOrigine": 0}}


def dime(records):
    """A DIME message of (id, type, type format, data) records."""
    out = b""
    for index, (ident, kind, form, data) in enumerate(records):
        flags = 0x08 | (0x04 if index == 0 else 0) | (0x02 if index == len(records) - 1 else 0)
        ident, kind = ident.encode(), kind.encode()
        out += struct.pack(">BBHHHI", flags, form << 4, 0, len(ident), len(kind), len(data))
        for part in (ident, kind, data):
            out += part + b"\0" * ((4 - len(part) % 4) % 4)
    return out


def items(array):
    if array is None:
        return []
    if isinstance(array, (list, etree._Element)):
        return list(array)
    return list(array._value_1 or [])


# One row per law kind and mode: (name, kind, law entry, value file or None, the trace line that
# says its table is in force). Each law is given to flow 0, side A.
LOSS_OK, DELAY_OK, CONTENT_OK = ("LostLawThread OK (Ctxt 0/Intf 0/", "DelayThread OK (Ctxt 0/Intf 0/",
                                 "PacketContentThread OK (Ctxt 0/Intf 0/")
LAWS = [
    ("loss 50 %", "loss", law("loss 50 %", 8, tPercent={"d": 50}), None, LOSS_OK),
    ("loss by duration", "loss",
     law("loss by duration", 9, tPercentDuration={
         "nNumberOfItems": 1,
         "LossAndDurationTab": {"item": [{"nPercent": 50, "nDuration": 600000}]}}),
     None, LOSS_OK),
    ("loss from a file", "loss", law("loss from a file", 4, tFile={"dPartieFixe": 5.0}),
     b"0 10\n" * 50, LOSS_OK),
    ("duplication", "loss",
     law("duplication", 13, tPercent={"d": 50, "nDupMin": 1, "nDupMax": 1}), None, LOSS_OK),
    ("fixed count", "loss", law("fixed count", 0, tFixe={"uNbPaquet": 20000}), None, None),
    ("constant delay", "delay", law("constant delay", 0, tFixe={"dRetardFixe": 40}), None,
     DELAY_OK),
    ("jitter", "delay", law("jitter", 1, tUniform={"dAlpha": 20, "dBeta": 40}), None, DELAY_OK),
    ("delay from a file", "delay", law("delay from a file", 6, tFile={"dPartieFixe": 30.0}),
     b"# ms\n40, 40, 40\n", DELAY_OK),
    ("cadence", "delay", law("cadence", 4, tFile={}), b"20, 20, 20\n", DELAY_OK),
    ("router", "delay",
     law("router", 5, tThroughput={"unThroughput": 100000, "unConstantDelay": 30,
                                   "unMaxMemory": 64}), None, DELAY_OK),
    ("router from a file", "delay",
     law("router from a file", 7, tThroughput={"unThroughput": 100000, "unMaxMemory": 64}),
     b"30, 30, 30\n", DELAY_OK),
    ("content change", "content", law("content change", 8, tPercent={"d": 50}), None,
     CONTENT_OK),
]


class InForceTest(example_test.ImpairExampleTest):
    def setUp(self):
        super().setUp()
        # Every request of this test's client leaves from a thread in the server's namespace.
        self.soap = concurrent.futures.ThreadPoolExecutor(1, initializer=enter,
                                                          initargs=(self.B,))
        self.url = "http://127.0.0.1:%d/" % example_test.PORT
        self.client = self.on_b(lambda: zeep.Client(example_test.WSDL))
        self.service = self.on_b(
            lambda: self.client.create_service("{%s}pellix" % NS, self.url))

    def tearDown(self):
        self.soap.shutdown()
        super().tearDown()

    def on_b(self, call):
        return self.soap.submit(call).result(timeout=60)

    def call(self, operation, **request):
        return self.on_b(lambda: getattr(self.service, operation)(**request))

    # --- this test's client ---

    def register(self):
        self.assertTrue(self.call("ConnectToServer").bConnectToServer)

    def unregister(self):
        self.call("DisconnectFromServer", bStartBoth=False)

    def define_sides(self):
        info = self.call("GetDriverInfo")
        found = {}
        for entry in items(info.InterfaceInfo)[:info.NumberOfInterface]:
            name = bytes(int(i.text) for i in entry.find("FriendlyName")).split(b"\0")[0]
            found[name.decode()] = [int(i.text) for i in entry.find("DriverName")]
        records = [{"Interface": side, "DriverName": {"item": found[name]}}
                   for side, name in (("INTERFACE-A", "px-a"), ("INTERFACE-B", "px-b"))]
        for side in (0, 1):
            self.assertTrue(self.call("DefineInterface", pDefineInterface=records[side],
                                      pOppositeInterface=records[1 - side]))
        for side in ("INTERFACE-A", "INTERFACE-B"):
            self.assertTrue(self.call("ActiveInterface", nInterfaceToActivate=side))

    def change_context(self, masks, filters, kind=None, entry=None, sides=(0,), upload=None,
                       accepted=True):
        """Uploads a configuration: filter number masks[(flow, side)] of `filters` (entry 0
        empty), and law 1 of `kind`, `entry`, on flow 0's `sides`; `upload` is its value
        file. The server answers `accepted`."""
        lists = {"loss": "sLawListPerte", "delay": "sLawListRetard", "content": "sLawListPacket"}
        numbers = {"loss": "anLawPerte", "delay": "anLawRetard", "content": "anLawPacket"}
        context = {
            "anMask": per_flow(masks),
            "sMaskList": {"item": [{}] + filters},
            "sConfiguration": {"nDriverA": -1, "nDriverB": -1, "nRefreshIHM": 1,
                               "nEchantillon": 2, "lBufferMultiFlux": 2},
        }
        if kind is not None:
            context[numbers[kind]] = per_flow({(0, side): 1 for side in sides})
            context[lists[kind]] = {"item": [{}, entry]}
        if kind == "content":
            # Byte 60 (in the datagram's payload) inverted: the receiver's checksum refuses it.
            context["sParamImpairment"] = {"item": [{}, {
                "nOffsetStart": 60, "nOffsetLength": 1, "nNumberOfBytes": 1,
                "nImpairmentMode": "INVERT-BITS"}]}
        files = {"loss": [], "delay": []}
        if upload is not None:
            files[kind] = [{}, {"ServerFilename": text_items("values.txt", 128),
                                "bShouldBeCopied": True, "nPos": 0}]
        arguments = {"pContext": context, "sLossFile": {"item": files["loss"]},
                     "sDelayFile": {"item": files["delay"]}}
        if upload is not None:
            arguments["pContextAndFilesArray"] = {"item": [b""]}

        def send():
            message = self.client.create_message(self.service, "ChangeContext", **arguments)
            for item in message.iter("item"):
                if item.getparent().tag.endswith("pContextAndFilesArray"):
                    item.text = None
                    item.set("href", "file0")
            records = [("", "http://schemas.xmlsoap.org/soap/envelope/", 2,
                        etree.tostring(message))]
            if upload is not None:
                records.append(("file0", "application/octet-stream", 1, upload))
            request = urllib.request.Request(self.url, data=dime(records),
                                             headers={"Content-Type": "application/dime"})
            with urllib.request.urlopen(request, timeout=30) as reply:
                return reply.read().decode()

        self.assertIn("<pbContextAndFilesReceived>%s<" % ("true" if accepted else "false"),
                      self.on_b(send))

    def start(self, ready=None, fixed=False):
        """Starts flow 0 and waits until the log, from now on, has `ready`; `fixed` runs the
        fixed-count loss law of side A."""
        mark = len(self.server_log())
        self.assertTrue(self.call("StartFlow", stStartFlow={"nFlowId": 0}))
        if fixed:
            created = self.call("CreateLawThread", nLawType="FIX-LOST-LAW-TYPE",
                                psInLawThread={"nContext": 0, "nInterface": 0, "nTable": 0})
            self.assertTrue(created.bThreadCreated)
        deadline = time.monotonic() + 30
        while ready is not None and ready not in self.server_log()[mark:]:
            self.assertLess(time.monotonic(), deadline, "not in force: " + ready)
            time.sleep(0.05)

    def counters(self):
        """Flow 0, side A's counters since the previous read."""
        stats = self.call("GetFlowStats")
        record = items(items(stats.StatInterface)[0])[0]
        return {child.tag: int(child.text) for child in record}

    def check(self, impaired, what):
        """COUNT datagrams of flow 0 from side A: impaired by the law in force, or not at all."""
        self.counters()
        received = self.traffic(5000, COUNT, 0.003)
        c = self.counters()
        done = (c["PacketLost"], c["PacketDelayed"], c["PacketImpaired"])
        if impaired:
            self.assertTrue(len(received) < COUNT or any(done), (what, len(received), c))
        else:
            self.assertEqual((len(received), c["PacketFiltered"], done), (COUNT, COUNT, (0, 0, 0)),
                             what)
            self.assertLess(sorted(received.values())[COUNT // 2], 0.015, what)

    def stop_with_the_example(self):
        self.unregister()
        stop = self.example("--stop")
        out, errors = stop.communicate(timeout=60)
        self.assertEqual(stop.returncode, 0, out + errors)
        self.register()

    # --- the tests ---

    def test_a_law_no_longer_in_force_impairs_no_frame(self):
        self.register()
        self.define_sides()
        filters = [udp_filter("UDP 5000")]
        both = {(0, 0): 1, (0, 1): 1}
        for name, kind, entry, upload, ready in LAWS:
            for then in ("a context without it", "the example's --stop"):
                what = "%s, then %s, then start" % (name, then)
                with self.subTest(what):
                    self.change_context(both, filters, kind, entry, upload=upload)
                    self.start(ready, fixed=name == "fixed count")
                    self.check(True, what)
                    if then == "a context without it":
                        self.change_context(both, filters)
                    else:
                        self.stop_with_the_example()
                    self.start()
                    self.check(False, what)
                    self.assertTrue(self.call("StopFlow", nFlowId=0))
        self.unregister()

    def test_after_a_two_sided_session_one_side_impairs_exactly_and_the_other_not_at_all(self):
        # A two-sided session whose filter asks for the telephone events of a call on both sides,
        # with laws on both.
        self.register()
        self.define_sides()
        self.change_context({(0, 0): 1, (0, 1): 1}, [udp_filter("events", True)], "loss",
                            law("loss 50 %", 8, tPercent={"d": 50}), sides=(0, 1))
        self.start()
        self.assertTrue(self.call("StopFlow", nFlowId=0))
        # A client's one-sided filter (side B keeps its filter, number 0) takes what it selects.
        self.change_context({(0, 0): 1}, [udp_filter("UDP 5000")], "loss",
                            law("loss 20 %", 8, tPercent={"d": 20}))
        self.start(LOSS_OK)
        self.assertEqual(len(self.traffic(5000, 500, 0.002)), 400)
        self.assertTrue(self.call("StopFlow", nFlowId=0))
        self.change_context({(0, 0): 1, (0, 1): 1}, [udp_filter("events", True)], "loss",
                            law("loss 50 %", 8, tPercent={"d": 50}), sides=(0, 1))
        self.unregister()

        # The example on side A only: A to B loses exactly 20 %, B to A (answers from port 5000)
        # nothing, undelayed. The traffic waits for the new tables: until they are in force the
        # table the earlier start left decides, and its blocks do not line up with the new one's.
        output, (towards_b, towards_a) = self.session(
            ["--udp-dport", "5000", "--loss", "20", "--direction", "a", "--seconds", "6"],
            lambda: (self.traffic(5000, 500, 0.004),
                     udp_stream(self.R, self.L, LEFT_IP, 5000, 500, 0.004, source_port=5000)),
            laws=True)
        self.assertEqual(len(towards_b), 400, output)
        self.assertEqual(len(towards_a), 500, output)
        self.assertLess(sorted(towards_a.values())[250], 0.015)
        self.assertIn("flow 0, side A: 100 of 500 frames lost (20.00 %)", output)
        # The operator's line says what is in force.
        self.assertIn("ns_StartFlow: In force: flow 0: side A filter 'UDP 5000' loss '20 % loss' "
                      "delay '0 ms delay' content none, side B filter 'UDP 5000' loss none delay "
                      "none content none", self.server_log())

    def logged(self, text, mark):
        """Whether the log, from `mark` on, comes to hold `text` within 10 s."""
        deadline = time.monotonic() + 10
        while text not in self.server_log()[mark:]:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def test_filters_no_frame_can_meet_are_refused_or_said(self):
        self.register()
        self.define_sides()

        def port_filter(name, ports, version=True):
            made = udp_filter(name)
            slots = made["sBasic"]["sParam"]["item"]
            slots[19] = criterion(open_text=ports)
            if not version:
                slots[3] = {}
            return made

        # Refused by ChangeContext, with the reason.
        for ports, said in (("70000", "destination port of set 0: 70000 is above 65535"),
                            ("65536", "destination port of set 0: 65536 is above 65535"),
                            ("5000-4000", "destination port of set 0: the range 5000-4000 is "
                                          "reversed")):
            mark = len(self.server_log())
            self.change_context({(0, 0): 1}, [port_filter("UDP " + ports, ports)],
                                accepted=False)
            self.assertTrue(self.logged(
                "ns_ChangeContext refused: no frame can meet the filter's " + said, mark))
        # By ChangeMask: a configuration may hold the filter as long as no flow installs it.
        self.change_context({(0, 0): 1}, [udp_filter("UDP 5000"), port_filter("rev", "9-8")])
        mark = len(self.server_log())
        self.assertFalse(self.call("ChangeMask", nMaskId=2, nFlowId=0,
                                   nInterfaceConcerned="INTERFACE-A"))
        self.assertTrue(self.logged(
            "ns_ChangeMask refused: filter 2 of flow 0 side 0: no frame can meet the filter's "
            "destination port of set 0: the range 9-8 is reversed", mark))
        # A filter the server installs though it can take no frame (IP criteria without the IP
        # frame version), on side B alone through a configuration: said once, and so in force.
        mark = len(self.server_log())
        self.change_context({(0, 1): 1}, [port_filter("no version", "5000", version=False)])
        self.assertTrue(self.logged("Filter 'no version' of flow 0 (side B) can take no frame",
                                    mark))
        self.start()
        self.assertTrue(self.logged("side B filter 'no version' (can take no frame) loss none",
                                    mark))
        self.assertNotIn("(side A) can take no frame", self.server_log()[mark:])
        self.assertTrue(self.call("StopFlow", nFlowId=0))
        self.unregister()

    def test_a_left_running_capture_holds_every_frame_the_flow_took(self):
        output, _ = self.session(["--udp-dport", "5000", "--capture", "kept", "--seconds", "0",
                                  "--leave-running"], lambda: None)
        self.assertIn("flow 0 left running", output)
        received = self.traffic(5000, 2000, 0.001)
        self.assertEqual(len(received), 2000)
        stop = self.example("--stop")
        out, errors = stop.communicate(timeout=60)
        self.assertEqual(stop.returncode, 0, out + errors)
        with open(os.path.join(self.root, "kept.pcap"), "rb") as capture:
            data = capture.read()
        records, at = 0, 24
        while at + 16 <= len(data):
            at += 16 + int.from_bytes(data[at + 8:at + 12], "little")
            records += 1
        self.assertEqual((records, at), (2000, len(data)))
        self.assertIn("ns_StopFlow: In force: no flow started", self.server_log())


    def test_frames_a_stop_finds_waiting_are_said_dropped_in_the_text_trace(self):
        # A 10 s delay holds every datagram when the server is stopped: none was sent, and the
        # flow's text trace says so, frame by frame and in a count, never that they were delayed.
        output, _ = self.session(["--udp-dport", "5000", "--delay", "10000", "--capture", "held",
                                  "--seconds", "0", "--leave-running"], lambda: None, laws=True)
        self.assertIn("flow 0 left running", "".join(output))
        self.assertEqual(len(self.traffic(5000, 40, 0.005)), 0)
        self.server.terminate()
        self.assertEqual(self.server.wait(timeout=30), 0)
        with open(os.path.join(self.root, "held.txt"), errors="replace", newline="") as trace:
            text = trace.read()
        self.assertEqual(text.count("A to B\tThe packet has been dropped at the stop (never sent)"
                                    "\r\n"), 40, text)
        self.assertNotIn("delayed", text)
        self.assertIn("A to B\t40 packets waiting in the delay queue were dropped at the stop "
                      "(never sent)", text)


def load_tests(loader, standard, pattern):
    """This file's tests only (not those of the fixture's file)."""
    return unittest.TestSuite(InForceTest(name) for name in sorted(InForceTest.__dict__)
                              if name.startswith("test_"))


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("needs root (network namespaces)")
        sys.exit(0)
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
