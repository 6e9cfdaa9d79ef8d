#!/usr/bin/python3
"""The service driven by a real SOAP client library (zeep) with the repository's WSDL.

usage: zeep_client_test.py SERVICE_TEST_SERVER WSDL
Starts the service on 127.0.0.1, then runs the checks below; exits non-zero on the first failure.
"""
import subprocess
import sys
import unittest

import zeep
from zeep_local import LiteralArrays, LocalOnlyTransport
from zeep.exceptions import Fault

SERVER, WSDL = sys.argv[1], sys.argv[2]


class ZeepClientTest(unittest.TestCase):
    def setUp(self):
        self.server = subprocess.Popen([SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        port = int(self.server.stdout.readline().split()[1])
        self.client = zeep.Client(WSDL, transport=LocalOnlyTransport(), plugins=[LiteralArrays()])
        self.service = self.client.create_service("{http://tempuri.org/ns.xsd}pellix",
                                                  "http://127.0.0.1:%d/" % port)

    def tearDown(self):
        self.server.stdin.close()
        self.server.wait(timeout=30)
        self.server.stdout.close()

    def test_session(self):
        reply = self.service.ConnectToServer()
        self.assertTrue(reply.bConnectToServer)
        self.assertEqual(bytes(b & 0xFF for b in reply.VersionIdentificator.item), b"TRS_700\0")
        transaction = reply.TransactionID.item
        self.assertEqual(len(transaction), 16)
        self.assertTrue(all(1 <= b <= 253 for b in transaction[:15]))
        self.assertEqual(transaction[15], 0)

        denied = self.service.ConnectToServer()
        self.assertFalse(denied.bConnectToServer)

        self.assertTrue(self.service.DisconnectFromServer(bStartBoth=False))
        self.assertFalse(self.service.DisconnectFromServer(bStartBoth=False))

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
