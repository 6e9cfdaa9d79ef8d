#!/usr/bin/python3
"""The server program with its client duties, driven through a real SOAP client library (zeep).

usage: client_watch_test.py PELLIX_SERVER WSDL
Run as root in a network namespace of its own (ctest starts it under `unshare -n`): the servers
listen on 127.0.0.1:8080 of that namespace only. Checks the single-instance lock (a second server
refused without touching the settings, a server killed with SIGKILL never blocks the next one),
the client launch of option L with a small program standing in for the client and its end at a
disconnection with stop (a program of a similar name survives), a launched client that ends
collected at once (no zombie), and the polling watchdog with
"ExchangeTimeout" 2000.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import zeep

SERVER, WSDL = sys.argv[1], sys.argv[2]
PORT = 8080
SECTION = "[SOFTWARE\\Orvel\\PellixServer\\7.0]\n"
REFUSAL = "An other instance of Pellix Server is already running!"
# The stand-in client: says who it is, where and with what, then waits.
CLIENT_SCRIPT = """#!/bin/sh
echo "$$|$PWD|$*" > "started.$$"
exec sleep 300
"""
# A stand-in client that ends at once.
QUICK_SCRIPT = """#!/bin/sh
echo "$$|$PWD|$*" > "started.$$"
"""


def new_client():
    client = zeep.Client(WSDL, transport=zeep.Transport(timeout=10, operation_timeout=10))
    return client.create_service("{http://tempuri.org/ns.xsd}pellix",
                                 "http://127.0.0.1:%d/" % PORT)


def port_open():
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", PORT)) == 0


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def process_ended(pid):
    """True when pid is gone or a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


class ClientWatchTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="pellix-clientwatch-")
        self.run_dir = os.path.join(self.root, "run")
        self.client_dir = os.path.join(self.root, "client")
        os.mkdir(self.run_dir)
        os.mkdir(self.client_dir)
        self.settings = os.path.join(self.root, "PellixServer.ini")
        with open(self.settings, "w") as f:
            f.write(SECTION + "ExchangeTimeout=2000\nPortNumber=%d\n" % PORT)
        for name, script in (("PellixClient", CLIENT_SCRIPT), ("PellixClientTwin", CLIENT_SCRIPT),
                             ("PellixClientQuick", QUICK_SCRIPT)):
            path = os.path.join(self.client_dir, name)
            with open(path, "w") as f:
                f.write(script)
            os.chmod(path, 0o755)
        self.servers = []
        self.others = []

    def tearDown(self):
        for process in self.servers + self.others:
            if process.poll() is None:
                process.kill()
                process.wait(timeout=10)
        for pid in self.started_clients():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)

    def start_server(self, *args):
        log = open(os.path.join(self.root, "server%d.txt" % len(self.servers)), "w+")
        env = {"PELLIX_SETTINGS": self.settings, "PELLIX_RUN_DIR": self.run_dir,
               "PATH": "/usr/bin:/bin"}
        process = subprocess.Popen([SERVER] + list(args), cwd=self.run_dir, env=env,
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        process.log = log
        self.servers.append(process)
        return process

    def start_running_server(self, *args):
        process = self.start_server(*args)
        self.assertTrue(wait_until(lambda: port_open() or process.poll() is not None, 30))
        self.assertIsNone(process.poll(), self.output(process))
        return process

    @staticmethod
    def output(process):
        process.log.seek(0)
        return process.log.read()

    def started_clients(self):
        """pid -> (working directory, arguments) of every stand-in client started so far."""
        found = {}
        for name in os.listdir(self.client_dir):
            if name.startswith("started."):
                with open(os.path.join(self.client_dir, name)) as f:
                    pid, cwd, args = f.read().rstrip("\n").split("|", 2)
                found[int(pid)] = (cwd, args)
        return found

    def test_second_server_refused_and_killed_server_never_blocks(self):
        first = self.start_running_server("-L")
        self.assertTrue(wait_until(lambda: self.started_clients(), 10))
        before = (open(self.settings, "rb").read(), os.stat(self.settings).st_mtime_ns)

        second = self.start_server()
        self.assertEqual(second.wait(timeout=30), 1)
        self.assertIn(REFUSAL, self.output(second))
        self.assertEqual((open(self.settings, "rb").read(), os.stat(self.settings).st_mtime_ns),
                         before)

        # The client the first server started outlives it and holds nothing of the lock.
        first.kill()
        first.wait(timeout=10)
        [client] = self.started_clients()
        self.assertFalse(process_ended(client))
        third = self.start_running_server()
        self.assertNotIn(REFUSAL, self.output(third))
        third.send_signal(signal.SIGTERM)
        self.assertEqual(third.wait(timeout=30), 0)

    def test_launched_client_ended_at_disconnect_with_stop_only(self):
        twin = subprocess.Popen([os.path.join(self.client_dir, "PellixClientTwin")],
                                cwd=self.root)
        self.others.append(twin)
        server = self.start_running_server("-L", "../client/PellixClient", "-S")
        self.assertTrue(wait_until(lambda: self.started_clients(), 10), self.output(server))
        [(pid, (cwd, args))] = self.started_clients().items()
        self.assertEqual(cwd, self.client_dir)
        self.assertEqual(args, "/Run /S")

        service = new_client()
        self.assertTrue(service.ConnectToServer().bConnectToServer)
        self.assertTrue(service.DisconnectFromServer(bStartBoth=True))
        self.assertEqual(server.wait(timeout=30), 0, self.output(server))
        self.assertTrue(wait_until(lambda: process_ended(pid), 5))
        self.assertIsNone(twin.poll())

    def test_launched_client_that_ends_is_collected(self):
        server = self.start_running_server("-L", "../client/PellixClientQuick")
        self.assertTrue(wait_until(lambda: self.started_clients(), 10), self.output(server))
        [pid] = self.started_clients()
        # Collected once it has ended: no zombie left for the server's life.
        self.assertTrue(wait_until(lambda: not os.path.exists("/proc/%d" % pid), 5),
                        "the ended client stays a zombie")
        server.send_signal(signal.SIGTERM)
        self.assertEqual(server.wait(timeout=30), 0, self.output(server))

    def test_watchdog_removes_a_silent_client_and_keeps_a_polling_one(self):
        server = self.start_running_server()
        silent, polling = new_client(), new_client()
        registered = time.monotonic()
        self.assertTrue(silent.ConnectToServer().bConnectToServer)
        # A refused registration is no exchange: the silent client stays silent.
        self.assertTrue(wait_until(lambda: polling.ConnectToServer().bConnectToServer, 20))
        removed_after = time.monotonic() - registered
        self.assertGreaterEqual(removed_after, 2.0)
        self.assertLessEqual(removed_after, 14.0)

        for _ in range(20):
            polling.GetServerInfo()
            time.sleep(1)
        self.assertFalse(silent.ConnectToServer().bConnectToServer)
        self.assertIn("disconnected due to a timeout of the polling", self.output(server))
        server.send_signal(signal.SIGTERM)
        self.assertEqual(server.wait(timeout=30), 0)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("skipped: needs root")
        sys.exit(0)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)
