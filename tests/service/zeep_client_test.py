#!/usr/bin/python3
"""The service driven by a real SOAP client library (zeep) with the repository's WSDL, as a user
has them: no plugin, and a transport that refuses to fetch any document from the network (the
WSDL's encoding types come from soap-encoding.xsd beside it).

usage: zeep_client_test.py SERVICE_TEST_SERVER WSDL
Starts the service on 127.0.0.1, then runs the checks below; exits non-zero on the first failure.
"""
import subprocess
import sys
import unittest

import zeep
from lxml import etree
from zeep.exceptions import Fault

SERVER, WSDL = sys.argv[1], sys.argv[2]


class NoNetworkTransport(zeep.Transport):
    """Loads documents from files only; the service's own requests still go over HTTP."""

    fetched = []

    def load(self, url):
        if "://" in url and not url.startswith("file://"):
            NoNetworkTransport.fetched.append(url)
            raise RuntimeError("no document is fetched from the network: " + url)
        return super().load(url)


def items(array):
    """The items of an answer's array: zeep reads every array as the generic SOAP-ENC:Array."""
    if isinstance(array, (list, etree._Element)):
        return list(array)
    return list(array._value_1 or [])


def numbers(array):
    return [int(item.text) for item in items(array)]


class ZeepClientTest(unittest.TestCase):
    def setUp(self):
        self.server = subprocess.Popen([SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        port = int(self.server.stdout.readline().split()[1])
        self.client = zeep.Client(WSDL, transport=NoNetworkTransport())
        self.service = self.client.create_service("{http://tempuri.org/ns.xsd}pellix",
                                                  "http://127.0.0.1:%d/" % port)

    def tearDown(self):
        self.server.stdin.close()
        self.server.wait(timeout=30)
        self.server.stdout.close()

    def test_session(self):
        reply = self.service.ConnectToServer()
        self.assertTrue(reply.bConnectToServer)
        self.assertEqual(bytes(b & 0xFF for b in numbers(reply.VersionIdentificator)),
                         b"TRS_700\0")
        transaction = numbers(reply.TransactionID)
        self.assertEqual(len(transaction), 16)
        self.assertTrue(all(1 <= b <= 253 for b in transaction[:15]))
        self.assertEqual(transaction[15], 0)

        denied = self.service.ConnectToServer()
        self.assertFalse(denied.bConnectToServer)

        self.assertTrue(self.service.DisconnectFromServer(bStartBoth=False))
        self.assertFalse(self.service.DisconnectFromServer(bStartBoth=False))

    def test_a_session_reads_and_writes_every_kind_of_array_offline(self):
        s = self.service
        self.assertTrue(s.ConnectToServer().bConnectToServer)
        info = s.GetDriverInfo()
        self.assertEqual(len(items(info.InterfaceInfo)), 8)
        entry = items(info.InterfaceInfo)[0]
        self.assertEqual(len(entry.find("DriverName")), 128)
        # A configuration with a filter, a loss and a delay law (arrays of records, of arrays of
        # records, texts, the [17][2] tables) goes out and is read back by the server.
        context = {
            "anMask": {"item": [{"item": [1, 0]}]},
            "anLawPerte": {"item": [{"item": [1, 0]}]},
            "anLawRetard": {"item": [{"item": [1, 0]}]},
            "sMaskList": {"item": [{}, {"sBasic": {
                "Identification": {"item": list(b"udp")},
                "sParam": {"item": [{}, {}, {}, {"bDefined": True, "nNumOfItem": 1,
                                                   "anValues": {"item": [1]}}]}}}]},
            "sLawListPerte": {"item": [{}, {"sParam": {"nLaw": 8, "u": {"tPercent": {"d": 20}}}}]},
            "sLawListRetard": {"item": [{}, {"sParam": {"nLaw": 0,
                                                        "u": {"tFixe": {"dRetardFixe": 30}}}}]},
            "sConfiguration": {"nDriverA": -1, "nDriverB": -1, "nRefreshIHM": 1,
                               "nEchantillon": 2, "lBufferMultiFlux": 2,
                               "szNomAppli": {"item": list(b"offline")}},
        }
        s.ChangeContext(pContext=context, sLossFile={"item": []}, sDelayFile={"item": []})
        configuration = s.GetCurrentConfiguration()
        self.assertTrue(configuration.bConfigReturned)
        self.assertEqual(numbers(configuration.szNomAppli)[:8], list(b"offline\0"))
        s.ChangeLossLaw(nLossLawId=1, nFlowId=0, nInterfaceConcerned="INTERFACE-A",
                        sNP={"nNumOfParameters": 1, "lParam1": 10.0})
        s.StartFlow(stStartFlow={"nFlowId": 0})
        stats = s.GetFlowStats()
        rows = items(stats.StatInterface)
        self.assertEqual([len(items(row)) for row in rows], [2] * 18)
        self.assertEqual(int(items(rows[17])[1].findtext("PacketSent")), 0)
        self.assertEqual(len(items(stats.StatEthereal)), 17)
        s.StopFlow(nFlowId=0)
        self.assertTrue(s.DisconnectFromServer(bStartBoth=False))
        self.assertEqual(NoNetworkTransport.fetched, [])

    def test_refusal_without_client(self):
        with self.assertRaises(Fault) as refused:
            self.service.GetDriverInfo()
        self.assertEqual(refused.exception.code, "SOAP-ENV:Client")
        self.assertIsNone(refused.exception.message)

    def test_every_operation_reaches_its_handler_for_the_client(self):
        self.assertTrue(self.service.ConnectToServer().bConnectToServer)
        calls = {
            "IsDriverInitialized": {}, "GetDriverInfo": {}, "GetAlarm": {},
            "ActiveInterface": {"nInterfaceToActivate": "INTERFACE-A"},
            "InactiveInterface": {"nInterfaceToInactivate": "INTERFACE-B"},
            "ChangeMask": {"nMaskId": 0, "nFlowId": 0, "nInterfaceConcerned": "INTERFACE-A"},
            "StopFlow": {"nFlowId": -1}, "GetFlowStats": {}, "GetFlowsLogs": {},
            "GetCurrentConfiguration": {}, "ResetServer": {"bAll": False}, "GetServerInfo": {},
            "ChangeUnit": {"bUseKibi": True},
        }
        for name, arguments in calls.items():
            try:
                getattr(self.service, name)(**arguments)
            except Fault as fault:
                # An operation may answer a fault of its own, never the refusal.
                self.assertFalse(fault.code == "SOAP-ENV:Client" and fault.message is None, name)
        self.assertTrue(self.service.DisconnectFromServer(bStartBoth=False))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
