// A property-management client of the door-lock interface server, in C#
// (Mono's mcs on Debian, or .NET): issues a card, reads it back and erases it.
//
//   mcs -out:PmsClient.exe PmsClient.cs -r:System.Xml.dll
//   mono PmsClient.exe [--host 127.0.0.1] [--port 8886] [--timeout 60]
//
// Prints one line per request, for example
//
//   IssueCard: ResultCode=200 ResultMessage="发卡成功" CardNo=850625341
//
// or "IssueCard: no answer (...)". Exit status: 0 when all three were
// answered "200" and the card read back is the card issued, 1 otherwise.
// See docs/pms-protocol.md for the protocol.

using System;
using System.Collections.Generic;
using System.IO;
using System.Net.Sockets;
using System.Security;
using System.Text;
using System.Xml;

class NoAnswerException : Exception {
    public NoAnswerException(string why) : base(why) {}
}

class DoorResponse {
    public string ResultCode = "";
    public string ResultMessage = "";
    public long CardNo;
}

static class PmsClient {
    static readonly UTF8Encoding Utf8 = new UTF8Encoding(false, true);

    // Sends one request on a connection of its own and reads its answer. The
    // request is UTF-8 followed by one 0x00; so is the answer, and the server
    // closes the connection after it.
    static DoorResponse Exchange(string host, int port, string requestText, int timeoutSeconds) {
        using (var client = new TcpClient()) {
            client.ReceiveTimeout = timeoutSeconds * 1000;
            client.SendTimeout = timeoutSeconds * 1000;
            client.Connect(host, port);
            NetworkStream stream = client.GetStream();
            byte[] request = Utf8.GetBytes(requestText);
            stream.Write(request, 0, request.Length);
            stream.WriteByte(0);

            var received = new MemoryStream();
            var buffer = new byte[4096];
            int end = -1;
            while (end < 0) {
                int n;
                try {
                    n = stream.Read(buffer, 0, buffer.Length);
                } catch (IOException) {
                    throw new NoAnswerException("no answer within " + timeoutSeconds + " seconds");
                }
                if (n == 0) {
                    throw new NoAnswerException("the server closed the connection without answering");
                }
                int nul = Array.IndexOf(buffer, (byte)0, 0, n);
                received.Write(buffer, 0, nul < 0 ? n : nul);
                end = nul;
            }
            var document = new XmlDocument();
            document.LoadXml(Utf8.GetString(received.ToArray()));
            XmlElement root = document.DocumentElement;
            if (root.Name != "DoorResponse") {
                throw new FormatException("not a DoorResponse");
            }
            return new DoorResponse {
                ResultCode = root["ResultCode"].InnerText,
                ResultMessage = root["ResultMessage"].InnerText,
                CardNo = long.Parse(root["CardNo"].InnerText),
            };
        }
    }

    // The eleven values of an IssueCard request. The server reads them by
    // their position under the root; the element names are for people.
    static string IssueCardRequest(string registerId, string building, string floor, string room,
                                   string guest, DateTime checkIn, DateTime checkOut, bool isCopy) {
        var values = new List<KeyValuePair<string, string>> {
            new KeyValuePair<string, string>("RequestID", ""), // position 0: not read
            new KeyValuePair<string, string>("RegisterId", registerId),
            new KeyValuePair<string, string>("RoomBuildingCode", building),
            new KeyValuePair<string, string>("RoomFloorCode", floor),
            new KeyValuePair<string, string>("RoomNo", room),
            new KeyValuePair<string, string>("GuestName", guest),
            new KeyValuePair<string, string>("CheckInDate", checkIn.ToString("yyyy-MM-dd")),
            new KeyValuePair<string, string>("CheckInTime", checkIn.ToString("HH:mm:ss")),
            new KeyValuePair<string, string>("CheckOutDate", checkOut.ToString("yyyy-MM-dd")),
            new KeyValuePair<string, string>("CheckOutTime", checkOut.ToString("HH:mm:ss")),
            new KeyValuePair<string, string>("IsCopy", isCopy ? "True" : "False"),
        };
        var xml = new StringBuilder("<DoorRequest type=\"IssueCard\">");
        foreach (var v in values) {
            xml.Append("<" + v.Key + ">" + SecurityElement.Escape(v.Value) + "</" + v.Key + ">");
        }
        return xml.Append("</DoorRequest>").ToString();
    }

    static int Main(string[] args) {
        string host = "127.0.0.1";
        int port = 8886, timeout = 60;
        for (int i = 0; i + 1 < args.Length; i += 2) {
            switch (args[i]) {
            case "--host": host = args[i + 1]; break;
            case "--port": port = int.Parse(args[i + 1]); break;
            case "--timeout": timeout = int.Parse(args[i + 1]); break;
            default: Console.Error.WriteLine("unknown argument " + args[i]); return 64;
            }
        }
        Console.OutputEncoding = new UTF8Encoding(false);

        DateTime now = DateTime.Now;
        now = new DateTime(now.Year, now.Month, now.Day, now.Hour, now.Minute, now.Second);
        var requests = new List<KeyValuePair<string, string>> {
            new KeyValuePair<string, string>("IssueCard",
                IssueCardRequest("R1001", "00", "01", "01", "张三", now, now.AddDays(2), false)),
            new KeyValuePair<string, string>("ReadCard", "<DoorRequest type=\"ReadCard\"/>"),
            new KeyValuePair<string, string>("EraseCard", "<DoorRequest type=\"EraseCard\"/>"),
        };
        var answers = new Dictionary<string, DoorResponse>();
        bool ok = true;
        foreach (var r in requests) {
            DoorResponse answer;
            try {
                answer = Exchange(host, port, r.Value, timeout);
            } catch (Exception e) when (e is NoAnswerException || e is SocketException ||
                                        e is IOException) {
                Console.WriteLine(r.Key + ": no answer (" + e.Message + ")");
                ok = false;
                continue;
            }
            answers[r.Key] = answer;
            Console.WriteLine(r.Key + ": ResultCode=" + answer.ResultCode + " ResultMessage=\"" +
                              answer.ResultMessage + "\" CardNo=" + answer.CardNo);
            ok = ok && answer.ResultCode == "200";
        }
        if (ok && answers["ReadCard"].CardNo != answers["IssueCard"].CardNo) {
            Console.WriteLine("ReadCard: the card read is not the card issued");
            ok = false;
        }
        return ok ? 0 : 1;
    }
}
