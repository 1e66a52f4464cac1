#pragma once
// The command line of doorlock-client.

#include "doorlock/DoorlockMessageUnit.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// Exit codes.
inline constexpr int kExitSuccess = 0;   // the answer's ResultCode is "200"
inline constexpr int kExitFailure = 1;   // the answer's ResultCode is "500"
inline constexpr int kExitNoAnswer = 2;  // no answer came (refused, closed, time-out)
inline constexpr int kExitBadAnswer = 3; // an answer came, but not a DoorResponse of 200 or 500
inline constexpr int kExitUsage = 64;    // a wrong command line: nothing was sent

inline constexpr std::uint16_t kDefaultPort = 8886;
inline constexpr std::chrono::milliseconds kDefaultTimeout{30000};

struct TClientCommand {
    enum class Kind { Help, Version, Issue, Read, Erase, Send };
    Kind kind = Kind::Help;
    std::string host = "127.0.0.1";
    std::uint16_t port = kDefaultPort;
    std::chrono::milliseconds timeout = kDefaultTimeout;
    bool raw = false;
    TIssueCardRequest issue; // issue: the values, as program text
    std::string file;        // send: the file whose bytes are the request ("-": standard input)
};

// A command line that cannot be followed; the message says why.
class ECommandLineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the arguments after the program's name. Texts are UTF-8; the values
// of an issue command are converted to program text, its moments parsed as
// the server parses them.
TClientCommand ParseCommandLine(const std::vector<std::string>& arguments);

// What --help prints.
std::string HelpText();
