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


def paced_stream(left, right, right_ip, port, count, rate, payload=64, source_port=None,
                 during=None):
    """Sends `count` datagrams of `payload` bytes after their header, `rate` a second (None: one
    after the other), from namespace `left` to `right_ip`:`port` in namespace `right` (from
    `source_port` when given), calling during(fraction sent) from this thread meanwhile when
    given; returns [(sequence, delay in seconds, time of reception)] in the order received (the
    receiver stops after 1 s of quiet once the sender is done)."""
    received = []
    ready, done = threading.Event(), threading.Event()
    progress = [0]

    def receive():
        enter(right)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        sock.bind((right_ip, port))
        sock.settimeout(0.1)
        ready.set()
        quiet_until = None
        while True:
            try:
                data = sock.recv(2048)
                sequence, sent = struct.unpack(">Id", data[:12])
                now = time.monotonic()
                received.append((sequence, now - sent, now))
                quiet_until = None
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
        start = time.monotonic()
        for sequence in range(count):
            wait = start + sequence / rate - time.monotonic() if rate else 0.0
            # A sleep, of no time when due, lets the receiver's thread run.
            time.sleep(wait if wait > 0.0005 else 0)
            sock.sendto(struct.pack(">Id", sequence, time.monotonic()) + b"x" * payload,
                        (right_ip, port))
            progress[0] = sequence + 1
        sock.close()

    receiver = threading.Thread(target=receive)
    receiver.start()
    ready.wait(5)
    sender = threading.Thread(target=send)
    sender.start()
    while during is not None and sender.is_alive():
        during(progress[0] / count)
        time.sleep(0.01)
    sender.join()
    done.set()
    receiver.join()
    return received


def udp_stream(left, right, right_ip, port, count, gap, source_port=None):
    """paced_stream, one datagram every `gap` seconds (0: one after the other): returns
    {sequence number: delay in seconds} of those received."""
    return {sequence: delay for sequence, delay, _ in
            paced_stream(left, right, right_ip, port, count, 1.0 / gap if gap > 0 else None,
                         source_port=source_port)}
