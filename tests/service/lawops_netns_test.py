#!/usr/bin/python3
"""Law, filter, flow and context operations through the real service and a real SOAP client
library (zeep with the repository's WSDL; the DIME upload of "ns-ChangeContext", which zeep cannot
send, is zeep's own message wrapped in DIME by hand), checked by UDP frames crossing the bridge
between network namespaces.

usage: lawops_netns_test.py NETNS_SERVICE_SERVER WSDL   (needs root)
"""
import os
import re
import struct
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

import zeep
from lxml import etree
from zeep.exceptions import Fault

from netns_udp import enter, udp_stream


SERVER, WSDL = sys.argv[1], sys.argv[2]
LEFT_IP, RIGHT_IP = "10.77.0.1", "10.77.0.2"
NS = "http://tempuri.org/ns.xsd"


def in_namespace(namespace, fn):
    """Runs fn on a thread inside the namespace and returns its result."""
    result = {}

    def run():
        enter(namespace)
        result["value"] = fn()

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    return result["value"]


def text_items(text, size):
    data = list(text.encode()) + [0] * (size - len(text))
    return {"item": data[:size]}


def port_filter(name, port):
    """A filter on IPv4 (slot 3), UDP (slot 16) and the destination port (slot 19, a text)."""
    def items(*values):
        return {"bDefined": True, "nOperator": 0, "bOpenValues": 0, "nNumOfItem": len(values),
                "anValues": {"item": list(values)}}
    slots = [{} for _ in range(19)]
    slots[3] = items(1)
    slots[16] = items(17)
    slots.append({"bDefined": True, "nOperator": 0, "bOpenValues": 1,
                  "anOpenValues": text_items(str(port), 50)})
    return {"sBasic": {"Identification": {"item": list(name.encode()) + [0]},
                       "sParam": {"item": slots}}}


def per_flow(values):
    """An [17][2] table from {(flow, side): value}."""
    rows = []
    last = max(flow for flow, _ in values) if values else -1
    for flow in range(last + 1):
        rows.append({"item": [values.get((flow, 0), 0), values.get((flow, 1), 0)]})
    return {"item": rows}


def law(name, number, **members):
    return {"Identification": {"item": list(name.encode()) + [0]},
            "sParam": {"nLaw": number, "u": members}}


def dime(records):
    """DIME message of (id, type, type format, data) records."""
    out = b""
    for index, (ident, kind, form, data) in enumerate(records):
        flags = 0x08 | (0x04 if index == 0 else 0) | (0x02 if index == len(records) - 1 else 0)
        ident, kind = ident.encode(), kind.encode()
        out += struct.pack(">BBHHHI", flags, form << 4, 0, len(ident), len(kind), len(data))
        for part in (ident, kind, data):
            out += part + b"\0" * ((4 - len(part) % 4) % 4)
    return out


class LawOperationsNetnsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = subprocess.Popen([SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        cls.info = {}
        for _ in range(6):
            line = cls.server.stdout.readline().decode().split()
            if len(line) != 2:
                raise RuntimeError("the server did not start")
            cls.info[line[0]] = line[1]
        enter(cls.info["bridge"])
        cls.client = zeep.Client(WSDL)
        cls.url = "http://127.0.0.1:%s/" % cls.info["port"]
        cls.service = cls.client.create_service("{%s}pellix" % NS, cls.url)
        assert cls.service.ConnectToServer().bConnectToServer
        # Static neighbours: no ARP needs to cross the bridge before the first datagram.
        mac = {}
        for side, ns, ifname in (("left", cls.info["left"], "px-left"),
                                 ("right", cls.info["right"], "px-right")):
            out = subprocess.run(["ip", "-n", ns, "-o", "link", "show", ifname],
                                 capture_output=True, text=True, check=True).stdout
            mac[side] = re.search(r"link/ether (\S+)", out).group(1)
        subprocess.run(["ip", "-n", cls.info["left"], "neigh", "replace", RIGHT_IP, "lladdr",
                        mac["right"], "dev", "px-left"], check=True)
        subprocess.run(["ip", "-n", cls.info["right"], "neigh", "replace", LEFT_IP, "lladdr",
                        mac["left"], "dev", "px-right"], check=True)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.service.DisconnectFromServer(bStartBoth=False)
        finally:
            cls.server.stdin.close()
            cls.server.wait(timeout=60)
            cls.server.stdout.close()

    # --- traffic ---

    def traffic(self, port, count, gap=0.002):
        """Sends `count` datagrams from the left to the right namespace on `port`; returns the
        sequence numbers received and each one's delay in seconds."""
        return udp_stream(self.info["left"], self.info["right"], RIGHT_IP, port, count, gap)

    # --- requests ---

    def change_context(self, context, loss_files=None, delay_files=None, uploads=()):
        """ns-ChangeContext; `uploads` are the bytes of DIME attachments, in order."""
        arguments = {"pContext": context,
                     "sLossFile": {"item": loss_files or []},
                     "sDelayFile": {"item": delay_files or []}}
        if uploads:
            arguments["pContextAndFilesArray"] = {"item": [b""] * len(uploads)}
        message = self.client.create_message(self.service, "ChangeContext", **arguments)
        for index, item in enumerate(message.iter("item")):
            if item.getparent().tag.endswith("pContextAndFilesArray"):
                item.text = None
                item.set("href", "file%d" % index)
        envelope = etree.tostring(message)
        records = [("", "http://schemas.xmlsoap.org/soap/envelope/", 2, envelope)]
        records += [("file%d" % i, "application/octet-stream", 1, data)
                    for i, data in enumerate(uploads)]
        request = urllib.request.Request(self.url, data=dime(records),
                                         headers={"Content-Type": "application/dime"})
        try:
            with urllib.request.urlopen(request, timeout=30) as reply:
                body = reply.read().decode()
        except urllib.error.HTTPError as error:
            return "fault: " + error.read().decode()
        return re.search(r"<pbContextAndFilesReceived>(\w+)<", body).group(1) == "true"

    def configuration(self):
        """The server's answer to "ns-GetCurrentConfiguration", as it came."""
        with self.client.settings(raw_response=True):
            return self.service.GetCurrentConfiguration().content

    def files_entry(self, name, position):
        return {"ServerFilename": text_items(name, 128), "bShouldBeCopied": True,
                "nPos": position}

    def base_context(self):
        """Flow 0 takes UDP 5000, flow 1 UDP 6000 (side A, towards the right); flow 0 loses by
        file law 1, flow 1 is delayed by file law 1 (100 ms)."""
        return {
            "anMask": per_flow({(0, 0): 1, (1, 0): 2}),
            "anLawPerte": per_flow({(0, 0): 1}),
            "anLawRetard": per_flow({(1, 0): 1}),
            "sMaskList": {"item": [{}, port_filter("udp5000", 5000),
                                   port_filter("udp6000", 6000)]},
            "sLawListPerte": {"item": [{}, law("file loss", 4, tFile={"dPartieFixe": 5.0}),
                                       law("percent", 8),
                                       law("fixed", 0, tFixe={"uNbPaquet": 10})]},
            "sLawListRetard": {"item": [{}, law("file delay", 6,
                                                tFile={"dPartieFixe": 60.0})]},
            "sConfiguration": {"nRefreshIHM": 1, "nEchantillon": 2, "lBufferMultiFlux": 2,
                               "nDriverA": -1, "nDriverB": -1},
        }

    def install_base(self):
        loss = [{}, self.files_entry("loss.txt", 0)]
        delay = [{}, self.files_entry("delay.txt", 1)]
        # Loss values: every second frame reaches the threshold 5 and is lost.
        # Delay values: 40 ms of jitter on top of the 60 ms constant.
        result = self.change_context(self.base_context(), loss, delay,
                                     uploads=[b"0 10\n" * 50, b"# ms\n40, 40, 40\n"])
        self.assertIs(result, True)

    def start_flows(self):
        for flow in (0, 1):
            self.assertTrue(self.service.StartFlow(stStartFlow={"nFlowId": flow}))

    def test_1_context_with_uploaded_files_drives_the_laws(self):
        self.install_base()
        self.assertTrue(os.path.exists(os.path.join(self.info["upload"], "loss.txt")))
        self.assertTrue(os.path.exists(os.path.join(self.info["upload"], "delay.txt")))
        name = {"nContext": 0, "FN": text_items("cap0", 255)}
        self.assertTrue(self.service.SetEtherealName(sEth=name).bFNChanged)
        self.start_flows()
        time.sleep(0.3)

        lossy = self.traffic(5000, 200)
        self.assertTrue(80 <= len(lossy) <= 120, len(lossy))
        delayed = self.traffic(6000, 30, gap=0.01)
        self.assertEqual(len(delayed), 30)
        self.assertGreaterEqual(min(delayed.values()), 0.095, sorted(delayed.values())[:3])
        # Other ports pass untouched.
        self.assertEqual(len(self.traffic(7000, 50)), 50)

        self.assertTrue(self.service.StopFlow(nFlowId=0))
        capture = os.path.join(self.info["capture"], "cap0.pcap")
        self.assertTrue(os.path.exists(capture))
        self.assertGreater(os.path.getsize(capture), 24)
        self.assertTrue(self.service.StartFlow(stStartFlow={"nFlowId": 0}))

    def test_2_law_and_filter_changes_act_on_the_next_frames(self):
        self.install_base()
        self.start_flows()
        time.sleep(0.3)
        # Flow 1 side A: loss law 2, 100 % (new parameters); every 6000 datagram is lost.
        params = {"nNumOfParameters": 1, "lParam1": 100.0}
        self.assertTrue(self.service.ChangeLossLaw(nLossLawId=2, nFlowId=1,
                                                   nInterfaceConcerned="INTERFACE-A", sNP=params))
        time.sleep(0.3)
        self.assertEqual(len(self.traffic(6000, 50)), 0)
        # The fixed-count loss of law 3: the next 10 datagrams of flow 1 are lost, no more.
        self.assertTrue(self.service.ChangeLossLaw(nLossLawId=3, nFlowId=1,
                                                   nInterfaceConcerned="INTERFACE-A",
                                                   sNP={"nNumOfParameters": 0}))
        created = self.service.CreateLawThread(
            nLawType="FIX-LOST-LAW-TYPE",
            psInLawThread={"nContext": 1, "nInterface": 0, "nTable": 0})
        self.assertTrue(created.bThreadCreated)
        fixed = self.traffic(6000, 30, gap=0.01)
        self.assertEqual(sorted(fixed), list(range(10, 30)))
        # Delay law 0 on flow 1, loss law 0 too: 6000 passes again, without delay.
        self.assertTrue(self.service.ChangeLossLaw(nLossLawId=0, nFlowId=1,
                                                   nInterfaceConcerned="INTERFACE-A",
                                                   sNP={"nNumOfParameters": 0}))
        self.assertTrue(self.service.ChangeDelayLaw(nDelayLawId=0, nFlowId=1,
                                                    nInterfaceConcerned="INTERFACE-A",
                                                    sNP={"nNumOfParameters": 0}))
        quick = self.traffic(6000, 30, gap=0.01)
        self.assertEqual(len(quick), 30)
        self.assertLess(max(quick.values()), 0.05)
        # Flow 0 side A takes filter 2: 6000 now goes to flow 0 (tried first) and is lost by half.
        self.assertTrue(self.service.ChangeMask(nMaskId=2, nFlowId=0,
                                                nInterfaceConcerned="INTERFACE-A"))
        moved = self.traffic(6000, 100)
        self.assertTrue(35 <= len(moved) <= 65, len(moved))
        # ... and 5000, no longer taken by any flow, passes whole.
        self.assertEqual(len(self.traffic(5000, 50)), 50)
        # Constant delay law 3 through new parameters: 80 ms.
        self.assertTrue(self.service.ChangeMask(nMaskId=1, nFlowId=0,
                                                nInterfaceConcerned="INTERFACE-A"))
        self.assertTrue(self.service.ChangeDelayLaw(nDelayLawId=3, nFlowId=1,
                                                    nInterfaceConcerned="INTERFACE-A",
                                                    sNP={"nNumOfParameters": 1, "lParam1": 80.0}))
        time.sleep(0.3)
        slow = self.traffic(6000, 20, gap=0.01)
        self.assertEqual(len(slow), 20)
        self.assertGreaterEqual(min(slow.values()), 0.075)

    def test_3_refused_requests_change_nothing(self):
        self.install_base()
        self.start_flows()
        configuration = self.configuration()
        upload_before = sorted(os.listdir(self.info["upload"]))
        capture_before = sorted(os.listdir(self.info["capture"]))
        nan, side_a = float("nan"), "INTERFACE-A"
        context = self.base_context()
        bad_number = dict(context, anLawPerte=per_flow({(0, 0): 100}))
        bad_percent = dict(context, anLawPerte=per_flow({(0, 0): 2}),
                           sLawListPerte={"item": [{}, {}, law("p", 8, tPercent={"d": nan})]})
        evil = [{}, self.files_entry("../evil.txt", 0)]
        s = self.service
        cases = {
            "mask 100": lambda: s.ChangeMask(nMaskId=100, nFlowId=0, nInterfaceConcerned=side_a),
            "mask flow 17": lambda: s.ChangeMask(nMaskId=1, nFlowId=17,
                                                 nInterfaceConcerned=side_a),
            "mask side unknown": lambda: s.ChangeMask(nMaskId=1, nFlowId=0,
                                                      nInterfaceConcerned="INTERFACE-UNKNOWN"),
            "loss NaN": lambda: s.ChangeLossLaw(nLossLawId=2, nFlowId=0, nInterfaceConcerned=side_a,
                                                sNP={"nNumOfParameters": 1, "lParam1": nan}),
            "loss 101 %": lambda: s.ChangeLossLaw(nLossLawId=2, nFlowId=0,
                                                  nInterfaceConcerned=side_a,
                                                  sNP={"nNumOfParameters": 1, "lParam1": 101.0}),
            "delay law -1": lambda: s.ChangeDelayLaw(nDelayLawId=-1, nFlowId=0,
                                                     nInterfaceConcerned=side_a,
                                                     sNP={"nNumOfParameters": 0}),
            "delay inf": lambda: s.ChangeDelayLaw(nDelayLawId=3, nFlowId=0,
                                                  nInterfaceConcerned=side_a,
                                                  sNP={"nNumOfParameters": 1,
                                                       "lParam1": float("inf")}),
            "content flow 99": lambda: s.ChangePacketImpairmentLaw(
                nPacketImpairmentLawId=1, nFlowId=99, nInterfaceConcerned=side_a),
            "stop flow 17": lambda: s.StopFlow(nFlowId=17),
            "start flow -5": lambda: s.StartFlow(stStartFlow={"nFlowId": -5}),
            "capture ../x": lambda: s.SetEtherealName(
                sEth={"nContext": 0, "FN": text_items("../x", 255)}).bFNChanged,
            "capture /tmp/x": lambda: s.SetEtherealName(
                sEth={"nContext": 0, "FN": text_items("/tmp/x", 255)}).bFNChanged,
            "capture no record": lambda: s.SetEtherealName().bFNChanged,
            "law thread table 2": lambda: s.CreateLawThread(
                nLawType="DELAY-LAW-TYPE",
                psInLawThread={"nContext": 0, "nInterface": 0, "nTable": 2}).bThreadCreated,
            "law thread no record": lambda: s.CreateLawThread(
                nLawType="LOST-LAW-TYPE").bThreadCreated,
            "context law 100": lambda: self.change_context(bad_number),
            "context NaN percentage": lambda: self.change_context(bad_percent),
            "context upload ../evil.txt": lambda: self.change_context(
                context, evil, [], uploads=[b"1 2 3"]),
            "context without configuration": lambda: self.change_context(None),
        }
        for what, call in cases.items():
            try:
                answer = call()
            except Fault as fault:
                answer = "fault " + str(fault.code)
                self.assertEqual(fault.code, "SOAP-ENV:Client", what)
            self.assertIn(answer, (False, "fault SOAP-ENV:Client"), what)
            self.assertEqual(self.configuration(), configuration, what)
        self.assertEqual(sorted(os.listdir(self.info["upload"])), upload_before)
        self.assertEqual(sorted(os.listdir(self.info["capture"])), capture_before)
        self.assertFalse(os.path.exists("/tmp/x.pcap"))
        self.assertFalse(os.path.exists(os.path.join(self.info["upload"], "..", "evil.txt")))
        # The laws in force still act, and the next valid request succeeds.
        time.sleep(0.3)
        lossy = self.traffic(5000, 200)
        self.assertTrue(80 <= len(lossy) <= 120, len(lossy))
        self.assertTrue(self.service.ChangeMask(nMaskId=1, nFlowId=0, nInterfaceConcerned=side_a))


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("needs root (network namespaces)")
        sys.exit(0)
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
