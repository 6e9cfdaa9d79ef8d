#!/usr/bin/python3
"""FTP servers on 127.0.0.1 for the version-check tests.

    ftp_server.py MODE FILE

prints the control port on its first line, then serves until killed. MODE "real" runs a full FTP
server (pyftpdlib) that serves FILE as versions.json to the account user/secret; the other modes
are a scripted server that plays one behaviour:
    ok          replies as a plain server and sends FILE
    multiline   multi-line greeting and login replies ("220-" ... "220 ")
    550         answers RETR with 550
    otherhost   its PASV reply names 127.0.0.2, where nothing listens (the client must use the
                control connection's address)
    stall       greets, then never answers
    endless     greets with a multi-line reply that never ends
    dropdata    sends part of FILE on the data connection, then resets it
    segments    sends FILE in small pieces with pauses
"""
import os
import socket
import struct
import sys
import tempfile
import threading
import time


def real(path):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer
    import logging
    logging.disable(logging.CRITICAL)
    root = tempfile.mkdtemp()
    with open(path, 'rb') as src, open(os.path.join(root, 'versions.json'), 'wb') as dst:
        dst.write(src.read())
    authorizer = DummyAuthorizer()
    authorizer.add_user('user', 'secret', root, perm='elr')
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.passive_ports = None
    server = FTPServer(('127.0.0.1', 0), handler)
    print(server.socket.getsockname()[1], flush=True)
    server.serve_forever()


def scripted(mode, payload):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(('127.0.0.1', 0))
    listener.listen(4)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=session, args=(conn, mode, payload), daemon=True).start()


def session(conn, mode, payload):
    try:
        serve(conn, mode, payload)
    except OSError:
        pass  # the client went away: it never says QUIT


def serve(conn, mode, payload):
    f = conn.makefile('rb')

    def send(text):
        conn.sendall(text.encode())

    if mode == 'multiline':
        send('220-Welcome to the version server\r\n220-Second line\r\n220 Ready\r\n')
    else:
        send('220 Ready\r\n')
    if mode == 'stall':
        time.sleep(3600)
    if mode == 'endless':
        send('220-Welcome\r\n')
        while True:
            send('220-and more\r\n')
    data = None
    for raw in f:
        line = raw.decode(errors='replace').strip()
        verb = line.split(' ')[0].upper()
        if verb == 'USER':
            send('331 Password required\r\n')
        elif verb == 'PASS':
            if mode == 'multiline':
                send('230-Logged in\r\n230-   with a banner\r\n230 Done\r\n')
            else:
                send('230 Logged in\r\n')
        elif verb == 'PASV':
            data = socket.socket()
            data.bind(('127.0.0.1', 0))
            data.listen(1)
            port = data.getsockname()[1]
            host = '127,0,0,2' if mode == 'otherhost' else '127,0,0,1'
            send('227 Entering Passive Mode (%s,%d,%d)\r\n' % (host, port // 256, port % 256))
        elif verb == 'RETR':
            if mode == '550':
                send('550 versions.json: No such file\r\n')
                continue
            send('150 Opening data connection\r\n')
            d, _ = data.accept()
            if mode == 'dropdata':
                d.sendall(payload[:len(payload) // 2])
                time.sleep(0.2)
                d.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
                d.close()
                send('426 Connection closed; transfer aborted\r\n')
                continue
            if mode == 'segments':
                for i in range(0, len(payload), 7):
                    d.sendall(payload[i:i + 7])
                    time.sleep(0.01)
            else:
                d.sendall(payload)
            d.close()
            send('226 Transfer complete\r\n')
        else:
            send('502 Not implemented\r\n')


if __name__ == '__main__':
    mode, path = sys.argv[1], sys.argv[2]
    if mode == 'real':
        real(path)
    else:
        with open(path, 'rb') as source:
            scripted(mode, source.read())
