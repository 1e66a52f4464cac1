"""A property-management client of the door-lock interface server, in Python
with the standard library only: issues a card, reads it back and erases it.

    python3 pms_client.py [--host 127.0.0.1] [--port 8886] [--timeout 60]

Prints one line per request, for example

    IssueCard: ResultCode=200 ResultMessage="发卡成功" CardNo=850625341
    ReadCard: ResultCode=200 ResultMessage="读卡成功" CardNo=850625341
    EraseCard: ResultCode=200 ResultMessage="注销卡成功 " CardNo=0

or "IssueCard: no answer (...)" when the server closed the connection without
answering or did not answer in time. Exit status: 0 when all three were
answered "200" and the card read back is the card issued, 1 otherwise.
See docs/pms-protocol.md for the protocol.
"""

import argparse
import datetime
import socket
import sys
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape


class NoAnswer(Exception):
    """The server closed the connection without an answer, or none came in time."""


def exchange(host, port, request_text, timeout):
    """Sends one request on a connection of its own; returns the answer as a
    dict of its four values. The request is UTF-8 followed by one 0x00; so is
    the answer, and the server closes the connection after it."""
    with socket.create_connection((host, port), timeout=timeout) as conn:
        conn.settimeout(timeout)
        conn.sendall(request_text.encode("utf-8") + b"\0")
        received = bytearray()
        while b"\0" not in received:
            try:
                chunk = conn.recv(4096)
            except socket.timeout:
                raise NoAnswer("no answer within %s seconds" % timeout)
            if not chunk:
                raise NoAnswer("the server closed the connection without answering")
            received += chunk
    answer = bytes(received[: received.index(b"\0")]).decode("utf-8")
    root = ET.fromstring(answer)
    if root.tag != "DoorResponse":
        raise ValueError("not a DoorResponse: %r" % answer)
    return {
        "ResultCode": root.findtext("ResultCode", ""),
        "ResultMessage": root.findtext("ResultMessage", ""),
        "CardNo": int(root.findtext("CardNo", "0")),
    }


def issue_card_request(register_id, building, floor, room, guest, check_in, check_out, is_copy):
    """The eleven values of an IssueCard request. The server reads them by
    their position under the root; the element names are for people."""
    values = [
        ("RequestID", ""),  # position 0: not read
        ("RegisterId", register_id),
        ("RoomBuildingCode", building),
        ("RoomFloorCode", floor),
        ("RoomNo", room),
        ("GuestName", guest),
        ("CheckInDate", check_in.strftime("%Y-%m-%d")),
        ("CheckInTime", check_in.strftime("%H:%M:%S")),
        ("CheckOutDate", check_out.strftime("%Y-%m-%d")),
        ("CheckOutTime", check_out.strftime("%H:%M:%S")),
        ("IsCopy", "True" if is_copy else "False"),
    ]
    children = "".join("<%s>%s</%s>" % (name, escape(value), name) for name, value in values)
    return '<DoorRequest type="IssueCard">%s</DoorRequest>' % children


def main():
    parser = argparse.ArgumentParser(description="Issue, read and erase a card.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8886)
    parser.add_argument("--timeout", type=float, default=60.0,
                        help="seconds to wait for each answer (longer than the "
                        "server's CardWaitTimeout)")
    args = parser.parse_args()
    sys.stdout.reconfigure(encoding="utf-8")

    now = datetime.datetime.now().replace(microsecond=0)
    requests = [
        ("IssueCard", issue_card_request("R1001", "00", "01", "01", "张三", now,
                                         now + datetime.timedelta(days=2), False)),
        ("ReadCard", '<DoorRequest type="ReadCard"/>'),
        ("EraseCard", '<DoorRequest type="EraseCard"/>'),
    ]
    answers = {}
    ok = True
    for kind, text in requests:
        try:
            answer = exchange(args.host, args.port, text, args.timeout)
        except (NoAnswer, OSError) as e:
            print("%s: no answer (%s)" % (kind, e))
            ok = False
            continue
        answers[kind] = answer
        print('%s: ResultCode=%s ResultMessage="%s" CardNo=%d'
              % (kind, answer["ResultCode"], answer["ResultMessage"], answer["CardNo"]))
        ok = ok and answer["ResultCode"] == "200"
    if ok and answers["ReadCard"]["CardNo"] != answers["IssueCard"]["CardNo"]:
        print("ReadCard: the card read is not the card issued")
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
