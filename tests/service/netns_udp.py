"""Namespace entry and a time-stamped UDP stream for the service's real-traffic tests."""

import ctypes
import os
import socket
import struct
import threading
import time

CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL(None, use_errno=True)


def enter(name):
    """Moves the calling thread into a named network namespace."""
    fd = os.open("/run/netns/" + name, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + name)
    finally:
        os.close(fd)


def udp_stream(left, right, right_ip, port, count, gap, source_port=None):
    """Sends `count` datagrams from namespace `left` to `right_ip`:`port` in namespace `right`,
    one every `gap` seconds (from `source_port` when given); returns {sequence number: delay in
    seconds} of those received (the receiver stops after 1 s of quiet once the sender is
    done)."""
    received = {}
    ready = threading.Event()
    done = threading.Event()

    def receive():
        enter(right)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((right_ip, port))
        sock.settimeout(0.1)
        ready.set()
        quiet_until = None
        while True:
            try:
                data = sock.recv(2048)
                sequence, sent = struct.unpack(">Id", data[:12])
                received[sequence] = time.monotonic() - sent
            except socket.timeout:
                if done.is_set():
                    quiet_until = quiet_until or time.monotonic() + 1.0
                    if time.monotonic() > quiet_until:
                        break
        sock.close()

    def send():
        enter(left)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if source_port is not None:
            sock.bind(("", source_port))
        for sequence in range(count):
            sock.sendto(struct.pack(">Id", sequence, time.monotonic()) + b"x" * 64,
                        (right_ip, port))
            time.sleep(gap)
        sock.close()

    receiver = threading.Thread(target=receive)
    receiver.start()
    ready.wait(5)
    sender = threading.Thread(target=send)
    sender.start()
    sender.join()
    done.set()
    receiver.join()
    return received
