#!/usr/bin/python3
"""Whether a PellixServer's service answers: sends "ns-ConnectToServer" and then
"ns-DisconnectFromServer" (bStartBoth false) to http://HOST:PORT/ and checks that each answer is
the operation's response. Exits 0 when both answered, 1 otherwise (the reason on stderr).

usage: soap_answers.py HOST PORT
"""
import sys
import urllib.request

ENVELOPE = ('<?xml version="1.0" encoding="UTF-8"?>'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" '
            'xmlns:ns="http://tempuri.org/ns.xsd"><SOAP-ENV:Body>%s</SOAP-ENV:Body>'
            '</SOAP-ENV:Envelope>')


def ask(url, request, answer):
    body = (ENVELOPE % request).encode()
    message = urllib.request.Request(url, data=body, method="POST",
                                     headers={"Content-Type": "text/xml; charset=utf-8",
                                              "SOAPAction": '""'})
    # No proxy: the server is on this machine.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(message, timeout=10) as response:
        text = response.read().decode(errors="replace")
    if answer not in text:
        raise ValueError("no %s in the answer: %.300s" % (answer, text))


def main():
    url = "http://%s:%s/" % (sys.argv[1], sys.argv[2])
    try:
        ask(url, "<ns:ns-ConnectToServer/>", "<bConnectToServer>true</bConnectToServer>")
        ask(url, "<ns:ns-DisconnectFromServer><bStartBoth>false</bStartBoth>"
                 "</ns:ns-DisconnectFromServer>", "DisconnectFromServerResponse")
    except (OSError, ValueError) as error:
        print("soap_answers.py: %s: %s" % (url, error), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
