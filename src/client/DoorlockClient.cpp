// doorlock-client: sends one request to the door lock interface server, as
// the property-management software does, and prints the answer. See
// HelpText() for the commands and the exit codes.

#include "client/ClientCommandLine.h"
#include "client/ClientConnection.h"
#include "doorlock/DoorlockMessageUnit.h"
#include "platform/CodePage.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifndef DOORLOCK_VERSION
#error "DOORLOCK_VERSION names the program's version (set by the build)"
#endif

namespace {

// Turns one command line into one exchange and an exit code. main parses the arguments, answers
// help and version itself and hands other commands to Run, which builds the request bytes,
// exchanges them with the server, prints the answer and maps its ResultCode to the exit code.
// Answers go to standard output, failures to standard error.
constexpr const char* kName = "doorlock-client";

// The request's bytes on the wire, ended by their 0x00.
std::string RequestBytes(const TClientCommand& command) {
    switch (command.kind) {
    case TClientCommand::Kind::Issue:
        return RequestToWire(BuildIssueCardRequest(command.issue));
    case TClientCommand::Kind::Read:
        return RequestToWire(BuildRequest("ReadCard"));
    case TClientCommand::Kind::Erase:
        return RequestToWire(BuildRequest("EraseCard"));
    case TClientCommand::Kind::Send: {
        std::string bytes;
        if (command.file == "-") {
            bytes.assign(std::istreambuf_iterator<char>(std::cin), {});
        } else {
            // Binary mode keeps the file's bytes as they are, with no line-end translation.
            std::ifstream in(command.file, std::ios::binary);
            if (!in) {
                throw ECommandLineError(command.file + ": " + std::strerror(errno));
            }
            bytes.assign(std::istreambuf_iterator<char>(in), {});
            if (in.bad()) {
                throw ECommandLineError(command.file + ": cannot be read");
            }
        }
        // These bytes do not pass through RequestToWire, so the terminator is added here: a file
        // of 3 bytes makes a request of 4.
        bytes.push_back('\0');
        return bytes;
    }
    case TClientCommand::Kind::Help:
    case TClientCommand::Kind::Version:
        break;
    }
    // Reached only for Help and Version, which main answers before it calls Run.
    return std::string();
}

int Run(const TClientCommand& command) {
    const std::string request = RequestBytes(command);
    const TExchangeResult result =
        ExchangeRequest(command.host, command.port, request, command.timeout);
    if (result.outcome != TExchangeResult::Outcome::Answered) {
        std::cerr << kName << ": no answer: " << result.reason << "\n";
        return kExitNoAnswer;
    }

    // Parsed before printing because both the output and the exit code depend on it; an answer
    // that does not parse is still shown.
    const std::optional<TResponse> response = ParseResponse(result.answer);
    if (command.raw) {
        // Raw output is tested first, so it also applies to Send, and ends with 0x00 instead of a
        // newline.
        std::cout << result.answer << '\0';
    } else if (command.kind == TClientCommand::Kind::Send) {
        std::cout << result.answer << "\n";
    } else if (response) {
        std::cout << "ResultCode: " << response->ResultCode << "\n"
                  << "ResultMessage: " << GbkToUtf8(response->ResultMessage) << "\n"
                  << "CardNo: " << response->CardNo << "\n";
    }
    std::cout.flush();

    if (response && response->ResultCode == "200") {
        return kExitSuccess;
    }
    if (response && response->ResultCode == "500") {
        return kExitFailure;
    }
    // Raw and Send have printed the answer already. For the others, a parsed ResultCode of "404"
    // prints the three fields above and then the whole answer here.
    if (!command.raw && command.kind != TClientCommand::Kind::Send) {
        std::cout << result.answer << "\n";
    }
    std::cerr << kName << ": the answer is not a DoorResponse with ResultCode 200 or 500\n";
    return kExitBadAnswer;
}

} // namespace

int main(int argc, char* argv[]) {
    try {
        const TClientCommand command =
            ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
        if (command.kind == TClientCommand::Kind::Help) {
            std::cout << HelpText();
            return kExitSuccess;
        }
        if (command.kind == TClientCommand::Kind::Version) {
            std::cout << kName << " " DOORLOCK_VERSION "\n";
            return kExitSuccess;
        }
        return Run(command);
    } catch (const ECommandLineError& e) {
        std::cerr << kName << ": " << e.what() << "\n"
                  << "Try '" << kName << " --help' for more information.\n";
        return kExitUsage;
    }
}
