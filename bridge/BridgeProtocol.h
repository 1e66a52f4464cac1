#pragma once
// The bridge protocol: how the Linux side of the encoder library
// (libbtlock73L-bridge.so) and the Windows bridge program
// (btlock73-bridge.exe, run under wine) talk over the bridge's standard
// input and output. Both sides build this unit, so they cannot disagree.
//
// The exchange, all bytes as they are (the bridge sets both streams to
// binary):
//
//   1. The bridge writes one line, ended by LF, before anything else:
//        BTLOCK73-BRIDGE 1 READY <path of the DLL it loaded>
//      or, when it cannot serve, and then it exits with a non-zero code:
//        BTLOCK73-BRIDGE 1 ERROR <Windows error code> <what failed> <name>
//      e.g. "BTLOCK73-BRIDGE 1 ERROR 126 LoadLibrary C:\x\btlock73L.dll" or
//      "BTLOCK73-BRIDGE 1 ERROR 127 GetProcAddress Read_Guest_Card".
//   2. Then frames, one request and one answer at a time: four bytes of
//      length (unsigned, little-endian, 1 to kMaxFrame), then the body.
//      A request's body is an operation byte and its arguments; the answer's
//      body repeats the operation byte and carries the result:
//
//      'W' Write_Guest_Card  port, locktype, sector, password, clientid,
//                            cardno, arg7, arg8, room, arg10, pubdoor,
//                            start, end        -> result
//      'R' Read_Guest_Card   port, locktype, sector, password, clientid
//                            -> result, cardno, arg7, arg8, room, arg10,
//                               pubdoor, start, end
//      'A' Reader_Alarm      port, locktype, mode -> result
//      'S' SerialNo_FromNow  (nothing)        -> result
//
//      Integers are four bytes, little-endian (two's complement for signed
//      ones; Read_Guest_Card's 16-bit result is widened with its sign).
//      Texts are two bytes of length (little-endian) and their bytes, no
//      NUL. A request the bridge cannot read is answered with 'E', an
//      integer code and a text, and the bridge goes on with the next frame.
//   3. The bridge ends when its standard input ends.
//
// Nothing else is ever written to the bridge's standard output.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace bridge {

inline constexpr std::string_view kGreeting = "BTLOCK73-BRIDGE 1 ";
inline constexpr std::size_t kMaxFrame = 65536;
inline constexpr std::size_t kMaxGreeting = 4096;

// Read_Guest_Card's buffers hold these many characters and a NUL.
inline constexpr std::size_t kRoomChars = 6;
inline constexpr std::size_t kArg10Chars = 4;
inline constexpr std::size_t kPubDoorChars = 8;
inline constexpr std::size_t kValidityChars = 10;

// The block of the first five arguments of Write_Guest_Card and
// Read_Guest_Card.
struct CardBlock {
    std::int32_t port = 0;
    std::int32_t locktype = 0;
    std::uint32_t sector = 0;
    std::string password;
    std::uint32_t clientid = 0;
};

struct WriteRequest {
    CardBlock block;
    std::int32_t cardno = 0;
    std::uint32_t arg7 = 0;
    std::int32_t arg8 = 0;
    std::string room, arg10, pubdoor, start, end;
};

struct ReadRequest {
    CardBlock block;
};

struct AlarmRequest {
    std::int32_t port = 0;
    std::int32_t locktype = 0;
    std::int32_t mode = 0;
};

struct SerialRequest {};

using Request = std::variant<WriteRequest, ReadRequest, AlarmRequest, SerialRequest>;

// The card Read_Guest_Card handed back; the texts up to their NUL.
struct ReadCardData {
    std::int32_t cardno = 0;
    std::uint32_t arg7 = 0;
    std::int32_t arg8 = 0;
    std::string room, arg10, pubdoor, start, end;
};

struct Answer {
    char op = 0;                      // 'W', 'R', 'A', 'S', or 'E' for a refused request
    std::int32_t result = 0;          // the function's result; the error code for 'E'
    std::optional<ReadCardData> card; // 'R' only
    std::string error;                // 'E' only
};

char OperationOf(const Request& request);

// A frame's body; EncodeFrame puts the length in front.
std::string EncodeRequest(const Request& request);
std::string EncodeAnswer(const Answer& answer);
std::string EncodeFrame(std::string_view body);

// Reads a body; nothing when it is malformed (unknown operation, a field
// cut short, bytes left over, a text holding a NUL).
std::optional<Request> DecodeRequest(std::string_view body);
std::optional<Answer> DecodeAnswer(std::string_view body);

// The length a frame's four-byte head announces; nothing when it is 0 or
// above kMaxFrame.
std::optional<std::size_t> FrameLength(const unsigned char head[4]);

// The first line (without its LF).
struct Greeting {
    bool ready = false;
    std::string dll;        // READY: the DLL's path
    std::uint32_t code = 0; // ERROR: the Windows error code
    std::string failure;    // ERROR: what failed and its name
};
std::string ReadyLine(std::string_view dllPath);
std::string ErrorLine(std::uint32_t windowsError, std::string_view what, std::string_view name);
std::optional<Greeting> ParseGreeting(std::string_view line);

} // namespace bridge
