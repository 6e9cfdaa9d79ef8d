#!/usr/bin/python3
"""Binds and activates both sides of the running server program through its service, as a client
does: ConnectToServer, DefineInterface of INTERFACE-A on SIDE_A and INTERFACE-B on SIDE_B, then
ActiveInterface of each. Run it in the server's network namespace.

usage: program_sides.py WSDL PORT SIDE_A SIDE_B     exit status 0 when every call said yes
"""
import sys
import time

import zeep


def driver_name(name):
    units = list(name.encode("utf-16-le")) + [0, 0]
    return units + [0] * (128 - len(units))


def side_record(side, name):
    return {"Interface": side, "DriverName": {"item": driver_name(name)}, "bWifi": False}


def main():
    wsdl, port, side_a, side_b = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    client = zeep.Client(wsdl)
    service = client.create_service("{http://tempuri.org/ns.xsd}pellix",
                                    "http://127.0.0.1:%d/" % port)
    deadline = time.monotonic() + 20
    last = None
    while True:
        try:
            answer = service.ConnectToServer()
            if answer.bConnectToServer:
                break
            last = answer
        except Exception as error:  # not listening yet
            last = error
        if time.monotonic() > deadline:
            print("program_sides: the program does not take the connection on port %d: %s" %
                  (port, last), file=sys.stderr)
            return 1
        time.sleep(0.1)
    service.GetDriverInfo()  # the interface list, as a client reads it before it binds
    for side, name, other in (("INTERFACE-A", side_a, side_b), ("INTERFACE-B", side_b, side_a)):
        if not service.DefineInterface(pDefineInterface=side_record(side, name),
                                       pOppositeInterface=side_record("INTERFACE-A", other)):
            print("program_sides: DefineInterface %s %s refused" % (side, name), file=sys.stderr)
            return 1
    for side in ("INTERFACE-A", "INTERFACE-B"):
        if not service.ActiveInterface(nInterfaceToActivate=side):
            print("program_sides: ActiveInterface %s refused" % side, file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
