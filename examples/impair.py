#!/usr/bin/python3
"""Impairs the traffic between two hosts through a PellixServer: one session of the
remote-control service with Debian's python3-zeep and the server's WSDL.

    impair.py --server 127.0.0.1:8080 --side-a eth1 --side-b eth2 \\
              --udp-dport 5000 --loss 20 --delay 30 [--seconds 10] [--capture name]

It registers with the server, finds the two interfaces in the server's list, defines and
activates both sides, uploads a configuration whose flow 0 takes the frames of UDP destination
port PORT (in both directions: the answers, from source port PORT, too) with a loss of LOSS % and
a constant delay of DELAY ms, names the flow's capture when asked, starts the flow, reads the
statistics every second for SECONDS seconds, stops the flow, reads them once more (the frames of
its last moments) and unregisters. Every value is checked before the server is called. The sides
stay bridged: the traffic goes on crossing the server, unimpaired. See docs/GUIDE.md.

The filter is installed on both sides, whatever --direction says, and the laws only on the sides
it names: a side given filter number 0 keeps the filter an earlier session installed there, so a
filter on one side only could leave the other side's earlier filter taking frames. The server
impairs a side's frames only with the laws the configuration in force gives that side.

Interrupted (Ctrl-C, SIGINT or SIGTERM) or failing, it stops the flow it started and unregisters
too, unless --leave-running asks it to leave the impairment running (then at the end as well);
impair.py --stop then stops flow 0 and uploads a configuration without any law, so that no flow
impairs when it is started again (the filters stay installed, impairing nothing).

A capture named with --capture records while flow 0 runs: with --leave-running it goes on after
the session ends, until the flow stops (impair.py --stop) or another capture is named for it.

A false answer ends the session with the operation's name: the server's log (its standard error)
gives the reason in a line "ns_<operation> refused: ...". Every error is one line on stderr.

Needs: python3-zeep (Debian package); the WSDL and soap-encoding.xsd of the server's service/
folder (--wsdl, by default ../service/pellix.wsdl beside this script).
"""
import argparse
import os
import re
import signal
import sys
import time

import requests
import zeep
from lxml import etree
from zeep.exceptions import Fault
from zeep.transports import Transport

NAMESPACE = "http://tempuri.org/ns.xsd"
FLOW = 0  # the flow this script configures (flows are numbered 0 to 16)
SIDES = ("INTERFACE-A", "INTERFACE-B")  # side A is index 0, side B index 1 of every table
# Filter criterion slots (the index in a filter's 42 sMaskParameter items).
# One value: 1 = IPv4, 2 = IPv6. The IP criteria (protocol, DSCP, addresses, ports) are read from
# that header only: a filter with IP criteria and no version, or with 3 (a frame both IPv4 and
# IPv6), takes no frame, and the server's log says so ("Filter '...' can take no frame: ...").
SLOT_IP_FRAME_VERSION = 3
SLOT_PROTOCOL = 16  # IP protocol numbers: 17 = UDP
SLOT_DESTINATION_PORT = 19  # a range text such as "5000" or "5000-5010;!=5005"
# Law numbers (nLaw) used here.
LOSS_PERCENTAGE = 8  # tPercent.d percent of the frames, exactly per 100 frames
DELAY_CONSTANT = 0  # tFixe.dRetardFixe milliseconds
DELAY_ROUTER = 5  # tThroughput: unThroughput kbit/s, unConstantDelay ms, unMaxMemory KB
# What the server accepts (the example refuses anything else before it calls the server).
INT32_MAX = 2147483647
UINT32_MAX = 4294967295
TOTALS_ROW = 17  # the side's totals in the statistics; rows 0 to 16 are the flows


SECONDS_PER_CALL = 30  # how long one call may take before the server counts as unreachable


class SessionError(Exception):
    pass


class Interrupted(Exception):
    """SIGINT or SIGTERM arrived: the session ends, stopping what it started."""

    def __init__(self, number):
        super().__init__(signal.Signals(number).name)
        self.number = number


def interrupt(number, _frame):
    raise Interrupted(number)


def reason(error):
    """The last "[Errno N] text" of a connection error (the cause at the bottom), else its text."""
    found = re.findall(r"\[Errno -?\d+\] ([^'\")]+)", str(error))
    if found:
        return found[-1].strip()
    return str(error).splitlines()[0] if str(error) else type(error).__name__


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", default="127.0.0.1:8080", help="HOST:PORT of the service")
    parser.add_argument("--side-a", help="interface of side A (its name)")
    parser.add_argument("--side-b", help="interface of side B (its name)")
    parser.add_argument("--udp-dport", type=int, help="UDP destination port")
    parser.add_argument("--loss", type=float, default=0.0, help="loss in percent (0 to 100)")
    parser.add_argument("--delay", type=float, default=0.0, help="constant delay in ms")
    parser.add_argument("--throughput", type=int,
                        help="kbit/s of 1024 bits counting each frame's IP bytes (its length "
                             "after the 14-byte Ethernet header): a simulated router of this "
                             "throughput, with a buffer of --buffer KB, takes the place of the "
                             "constant delay (its constant delay is --delay); a frame that finds "
                             "the buffer full is refused")
    parser.add_argument("--buffer", type=int, default=64,
                        help="the simulated router's buffer in KB (with --throughput)")
    parser.add_argument("--direction", choices=("a", "b", "both"), default="both",
                        help="impair the frames received on side A (towards B), on side B, or "
                             "both (default)")
    parser.add_argument("--seconds", type=float, default=10.0,
                        help="how long the flow runs, reading the statistics every second")
    parser.add_argument("--capture", help="capture base name: NAME.pcap and NAME.txt are written "
                                          "in the server's working directory while flow 0 runs "
                                          "(with --leave-running, after the session too)")
    parser.add_argument("--leave-running", action="store_true",
                        help="leave flow 0 impairing when the session ends (at the end, on an "
                             "interrupt or an error); impair.py --stop stops it")
    parser.add_argument("--stop", action="store_true",
                        help="only stop flow 0 and upload a configuration without any law (no "
                             "flow impairs when started again), then unregister")
    parser.add_argument("--wsdl", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                       "..", "service", "pellix.wsdl"))
    options = parser.parse_args()
    if not options.stop and None in (options.side_a, options.side_b, options.udp_dport):
        parser.error("--side-a, --side-b and --udp-dport are needed (unless --stop)")
    # Every value is checked here, before anything is asked of the server: a value out of range
    # would otherwise take the interfaces and then be refused, or be taken and impair nothing.
    ranges = (("--udp-dport", options.udp_dport, 0, 65535),
              ("--loss", options.loss, 0, 100),
              ("--delay", options.delay, 0, INT32_MAX),
              ("--throughput", options.throughput, 1, UINT32_MAX),
              ("--buffer", options.buffer, 0, INT32_MAX),
              ("--seconds", options.seconds, 0, 86400))
    for name, value, low, high in ranges:
        if value is not None and not low <= value <= high:  # NaN fails too
            parser.error("%s %s is out of range: %s to %s" % (name, value, low, high))
    return options


# --- values as zeep gives them back ---
#
# Every fixed-size array of an answer is marked xsi:type="SOAP-ENC:Array"; zeep reads it as the
# generic SOAP-ENC:Array of soap-encoding.xsd, which does not know the item types: a record's
# array field comes back as an object whose member _value_1 lists the items, an array that is an
# item of another array as a plain list, and each item that is not itself an array as its XML
# element (lxml), whose text or child elements hold the values.

def items(array):
    if array is None:
        return []
    if isinstance(array, (list, etree._Element)):
        return list(array)
    return list(array._value_1 or [])


def text(array):
    """A text array (char[N] or unsigned char[N]: one number per byte, NUL-terminated)."""
    data = bytes(int(item.text) & 0xFF for item in items(array))
    return data.split(b"\0", 1)[0].decode(errors="replace")


# --- values zeep sends ---

def text_items(value, size):
    data = list(value.encode())[:size - 1]
    return {"item": data + [0] * (size - len(data))}


def per_flow(values):
    """A [17][2] table (by flow, then side) from {(flow, side): value}; unnamed places are 0."""
    return {"item": [{"item": [values.get((flow, side), 0) for side in (0, 1)]}
                     for flow in range(17)]}


def criterion(values=None, open_text=None):
    if open_text is not None:
        return {"bDefined": True, "nOperator": 0, "bOpenValues": 1,
                "anOpenValues": text_items(open_text, 50)}
    return {"bDefined": True, "nOperator": 0, "bOpenValues": 0, "nNumOfItem": len(values),
            "anValues": {"item": list(values)}}


def udp_port_filter(port):
    """Filter: IPv4, UDP, destination port `port`, written for frames received on side A (on
    side B the server exchanges source and destination criteria: the answers' source port)."""
    slots = [{} for _ in range(42)]
    slots[SLOT_IP_FRAME_VERSION] = criterion([1])
    slots[SLOT_PROTOCOL] = criterion([17])
    slots[SLOT_DESTINATION_PORT] = criterion(open_text=str(port))
    return {"sBasic": {"Identification": text_items("UDP %d" % port, 40),
                       "sParam": {"item": slots}, "cSensOrigine": 0}}


def law(name, number, **parameters):
    return {"Identification": text_items(name, 40),
            "sParam": {"nLaw": number, "u": parameters}}


class Session:
    def __init__(self, options):
        self.options = options
        self.flow_started = False  # flow FLOW was started (or asked to) and not yet stopped
        transport = Transport(timeout=SECONDS_PER_CALL, operation_timeout=SECONDS_PER_CALL)
        client = zeep.Client(options.wsdl, transport=transport)
        self.client = client
        self.service = client.create_service("{%s}pellix" % NAMESPACE,
                                             "http://%s/" % options.server)

    def call(self, operation, **request):
        """Runs ns-<operation>; a false answer, a fault or no answer ends the session."""
        try:
            answer = getattr(self.service, operation)(**request)
        except (requests.exceptions.RequestException, zeep.exceptions.TransportError) as error:
            raise SessionError("the server at %s does not answer ns-%s: %s"
                               % (self.options.server, operation, reason(error)))
        except Fault as fault:
            raise SessionError(
                "ns-%s was refused with the fault %s%s (a fault without text: no client is "
                "registered, or another one is)" % (operation, fault.code,
                                                    " " + fault.message if fault.message else ""))
        if answer is False:
            raise SessionError(
                "ns-%s answered false: the server's log (its standard error) "
                "says why, in a line \"ns_%s refused: ...\" or just before"
                % (operation, operation))
        return answer

    def interfaces(self):
        info = self.call("GetDriverInfo")
        if not info.bDriverInfoReturned:
            raise SessionError("ns-GetDriverInfo answered no list: the server runs in restricted "
                               "mode (no packet driver: not root?)")
        found = {}
        for index, entry in enumerate(items(info.InterfaceInfo)[:info.NumberOfInterface]):
            name = text(entry.find("FriendlyName"))
            found[name] = [int(item.text) for item in entry.find("DriverName")]
            print("  interface %d: %s (%s bit/s)" % (index, name, entry.findtext("Throughput")))
        return found

    def define_sides(self, names):
        found = self.interfaces()
        for name in names:
            if name not in found:
                raise SessionError("interface %r is not in the server's list" % name)
        records = [{"Interface": SIDES[side], "DriverName": {"item": found[names[side]]}}
                   for side in (0, 1)]
        for side in (0, 1):
            self.call("DefineInterface", pDefineInterface=records[side],
                      pOppositeInterface=records[1 - side])
            print("side %s = %s (defined)" % ("AB"[side], names[side]))
        for side in (0, 1):
            self.call("ActiveInterface", nInterfaceToActivate=SIDES[side])
            print("side %s active" % "AB"[side])

    def change_context(self, filter_sides, law_sides, filters, losses, delays):
        """Uploads a whole configuration: filter 1 on the (flow, side) places of `filter_sides`,
        loss law 1 and delay law 1 on those of `law_sides`; each list's entry 0 stays empty
        (number 0 is "no law"; as a filter number it keeps the side's installed filter)."""
        context = {
            "anMask": per_flow({place: 1 for place in filter_sides}),
            "anLawPerte": per_flow({place: 1 for place in law_sides}),
            "anLawRetard": per_flow({place: 1 for place in law_sides}),
            "sMaskList": {"item": [{}] + filters},
            "sLawListPerte": {"item": [{}] + losses},
            "sLawListRetard": {"item": [{}] + delays},
            # The configuration carries the server's settings too; these are its defaults.
            "sConfiguration": {"nDriverA": -1, "nDriverB": -1, "nRefreshIHM": 1,
                               "nEchantillon": 2, "lBufferMultiFlux": 2},
        }
        self.call("ChangeContext", pContext=context, sLossFile={"item": []},
                  sDelayFile={"item": []})

    def configure(self):
        o = self.options
        sides = {"a": (0,), "b": (1,), "both": (0, 1)}[o.direction]
        if o.throughput:
            delay_law = law("%d kbit/s, %d KB" % (o.throughput, o.buffer), DELAY_ROUTER,
                            tThroughput={"unThroughput": o.throughput,
                                         "unConstantDelay": int(o.delay),
                                         "unMaxMemory": o.buffer})
        else:
            delay_law = law("%g ms delay" % o.delay, DELAY_CONSTANT, tFixe={"dRetardFixe": o.delay})
        # The filter on both sides: filter number 0 would leave an earlier one in place.
        self.change_context([(FLOW, 0), (FLOW, 1)], [(FLOW, side) for side in sides],
                            [udp_port_filter(o.udp_dport)],
                            [law("%g %% loss" % o.loss, LOSS_PERCENTAGE, tPercent={"d": o.loss})],
                            [delay_law])
        print("flow %d: UDP destination port %d, frames received on side %s: loss %g %%, "
              "delay %g ms%s" % (FLOW, o.udp_dport, " and ".join("AB"[s] for s in sides), o.loss,
                                 o.delay, ", throughput %d kbit/s with a %d KB buffer"
                                 % (o.throughput, o.buffer) if o.throughput else ""))
        if o.capture:
            answer = self.call("SetEtherealName",
                               sEth={"nContext": FLOW, "FN": text_items(o.capture, 255)})
            if not answer.bFNChanged:
                raise SessionError("ns-SetEtherealName answered false: the server's log says why "
                                   "(\"ns_SetEtherealName refused: ...\")")
            print("flow %d captured as %s.pcap and %s.txt" % (FLOW, o.capture, o.capture))

    def statistics(self):
        """Counters since the previous read: {(row, side): {counter: value}}."""
        stats = self.call("GetFlowStats")
        rows = {}
        for row, pair in enumerate(items(stats.StatInterface)):
            for side, record in enumerate(items(pair)):
                rows[(row, side)] = {child.tag: int(child.text) for child in record}
        return rows

    def alarm_losses(self):
        """Frames each side's alarm block counts lost so far (it is never cleared): the frames
        a law refused for lack of buffer (a throughput law's queue), the frames dropped before
        the server read them, and the side's other refusals and failed sends."""
        alarm = self.call("GetAlarm")
        if not alarm.bAlarmReturned:
            raise SessionError("ns-GetAlarm returned no alarm block")
        return [int(entry.findtext("NbPacketLost") or 0) for entry in items(alarm.sAlarmTx)][:2]

    def register(self):
        registration = self.call("ConnectToServer")
        if not registration.bConnectToServer:
            raise SessionError("ns-ConnectToServer answered false: another client is "
                               "registered (the server's log: \"A Pellix Client tries to "
                               "register. It has been denied ...\")")
        print("registered with %s" % self.options.server)

    def stop(self):
        """--stop: flow FLOW stopped and the configuration cleared, whoever started them."""
        self.register()
        try:
            self.call("StopFlow", nFlowId=FLOW)
            print("flow %d stopped" % FLOW)
            self.change_context([], [], [], [], [])
            print("configuration cleared: no law on any flow (the installed filters stay, "
                  "impairing nothing)")
        finally:
            self.unregister()

    def end(self):
        """Whatever ended the session: stops the flow it started, unless --leave-running, and
        unregisters. A further signal cannot cut this short; each call is bounded in time."""
        for number in (signal.SIGINT, signal.SIGTERM):
            signal.signal(number, signal.SIG_IGN)
        if self.flow_started and self.options.leave_running:
            print("flow %d left running (--leave-running): impair.py --stop stops it" % FLOW)
        elif self.flow_started:
            try:
                self.call("StopFlow", nFlowId=FLOW)
                self.flow_started = False
                print("flow %d stopped" % FLOW)
            except SessionError as error:
                print("impair.py: flow %d may still be running: %s" % (FLOW, error),
                      file=sys.stderr)
        self.unregister()

    def unregister(self):
        try:
            self.service.DisconnectFromServer(bStartBoth=False)
            print("unregistered")
        except (requests.exceptions.RequestException, zeep.exceptions.Error) as error:
            print("impair.py: ns-DisconnectFromServer failed: %s" % reason(error),
                  file=sys.stderr)

    def run(self):
        o = self.options
        self.register()
        try:
            self.define_sides([o.side_a, o.side_b])
            self.configure()
            # The side's drops are counted, at each read, in the alarm block and in the totals
            # row at once: the alarm is read after the first statistics and before the last, so
            # that the totals hold every drop the alarm's growth holds.
            self.statistics()  # a read clears the counters: start from zero
            alarm_before = self.alarm_losses()
            # Marked before the call: an interrupt while it runs may come after the server
            # started the flow.
            self.flow_started = True
            self.call("StartFlow", stStartFlow={"nFlowId": FLOW})
            print("flow %d started for %g s" % (FLOW, o.seconds))
            counted = {}

            def add(read):
                for key, counters in read.items():
                    total = counted.setdefault(key, {})
                    for name, value in counters.items():
                        total[name] = total.get(name, 0) + value

            end = time.monotonic() + o.seconds
            while time.monotonic() < end:
                time.sleep(max(0.0, min(1.0, end - time.monotonic())))
                add(self.statistics())
            if not o.leave_running:
                self.call("StopFlow", nFlowId=FLOW)
                self.flow_started = False
                print("flow %d stopped" % FLOW)
            # Read once more after the stop: the frames the flow took in its last moments are
            # counted by now, and belong in the report.
            alarm_after = self.alarm_losses()
            add(self.statistics())
            self.report(counted, [after - before
                                  for before, after in zip(alarm_before, alarm_after)])
        finally:
            self.end()

    def report(self, counted, alarm_growth):
        print("statistics (rows: flow %d, 16 the catch-all flow, 17 the side's totals; "
              "by receiving side, sent by the sending side):" % FLOW)
        names = ("PacketReceived", "PacketFiltered", "PacketLost", "PacketDelayed", "PacketSent")
        print("  %-7s %-4s %s" % ("row", "side", " ".join("%14s" % n for n in names)))
        for row in (FLOW, 16, TOTALS_ROW):
            for side in (0, 1):
                counters = counted.get((row, side), {})
                print("  %-7d %-4s %s" % (row, "AB"[side],
                                          " ".join("%14d" % counters.get(n, 0) for n in names)))
        for side in (0, 1):
            self.report_side(side, counted, alarm_growth[side])

    def report_side(self, side, counted, alarm_growth):
        """The flow's losses on one receiving side, from what is the flow's alone, then what the
        side lost of all its traffic, apart.

        The flow's row counts the frames the flow took (PacketFiltered) and its loss law's losses
        (PacketLost). Row 17's PacketLost holds every flow's losses (without duplicate copies: this
        session sets no duplication) and the frames the side dropped before the server read them
        (its receive ring was full, or a frame it could not take): those drops are the side's,
        of all its traffic, and are no flow's. The side's alarm block grows by those drops and by
        the frames the side refused: with a throughput law (this session's flow is then the only
        one with a buffer) the rest of its growth is the flow's refusals for lack of buffer,
        which the far end misses as well; without one, the rest is the side's own refusals
        (frames under 34 bytes, a full send queue, sends the kernel refused)."""
        flow = counted.get((FLOW, side), {})
        flow_lost = sum(counted.get((row, side), {}).get("PacketLost", 0)
                        for row in range(TOTALS_ROW))
        dropped = max(0, counted.get((TOTALS_ROW, side), {}).get("PacketLost", 0) - flow_lost)
        rest = max(0, alarm_growth - dropped)
        impaired = side in {"a": (0,), "b": (1,), "both": (0, 1)}[self.options.direction]
        refused = rest if self.options.throughput and impaired else 0
        filtered = flow.get("PacketFiltered", 0) + refused
        lost = flow.get("PacketLost", 0) + refused
        if filtered:
            print("flow %d, side %s: %d of %d frames lost (%.2f %%)" % (
                FLOW, "AB"[side], lost, filtered, 100.0 * lost / filtered))
        if refused:
            print("  of them %d refused for lack of buffer (side %s's alarm block, "
                  "ns-GetAlarm)" % (refused, "AB"[side]))
        if dropped:
            print("side %s: %d frames of all its traffic dropped before the server read them "
                  "(a full receive ring, frames too long...), no flow's: not in flow %d's line"
                  % ("AB"[side], dropped, FLOW))
        if rest - refused:
            print("side %s: %d frames of all its traffic refused or not sent (ns-GetAlarm)"
                  % ("AB"[side], rest - refused))

def main():
    options = arguments()
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, interrupt)
    try:
        session = Session(options)
        if options.stop:
            session.stop()
        else:
            session.run()
    except SessionError as error:
        print("impair.py: %s" % error, file=sys.stderr)
        return 1
    except Interrupted as interruption:
        print("impair.py: interrupted by %s" % interruption, file=sys.stderr)
        return 128 + interruption.number
    except OSError as error:  # the WSDL cannot be read
        print("impair.py: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
