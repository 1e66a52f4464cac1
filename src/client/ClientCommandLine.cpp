/*
 * Turns the program's arguments into a TClientCommand in two stages. A loop first sorts them into
 * operands, common options and issue values, so options may stand before or after the command
 * word. Common values are checked as they are met, while issue values are only collected, and are
 * converted once the first operand has proved to be issue. Anything that cannot be followed is
 * thrown as ECommandLineError, so no half-read command is returned.
 */
#include "client/ClientCommandLine.h"

#include "platform/CodePage.h"
#include "platform/DateTime.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

namespace {

// The options and whether they take a value.
struct OptionSpec {
    // Spelled with its dashes and compared whole, so a shortened form such as --time is unknown.
    std::string_view name;
    // Decides whether the argument after the option is consumed as its value, and whether "=" may
    // follow the name.
    bool takesValue;
    bool issueOnly;
};

// A new option needs a row here and, if it is a common one, a branch in ParseCommandLine as well:
// a name without a branch there is collected as an issue value and refused with the other
// commands.
constexpr OptionSpec kOptions[] = {
    {"--host", true, false},       {"--port", true, false},     {"--timeout", true, false},
    {"--raw", false, false},       {"--help", false, false},    {"--room", true, true},
    {"--building", true, true},    {"--floor", true, true},     {"--guest", true, true},
    {"--in", true, true},          {"--out", true, true},       {"--copy", false, true},
    {"--register-id", true, true}, {"--version", false, false},
};

// The pointer leads into the constant table, so it stays valid and needs no release; null means
// the name is unknown.
const OptionSpec* FindOption(std::string_view name) {
    for (const OptionSpec& spec : kOptions) {
        if (spec.name == name) {
            return &spec;
        }
    }
    return nullptr;
}

// A text from the command line as program text; it must be UTF-8, as the
// wire is.
std::string ProgramText(const std::string& option, const std::string& utf8) {
    // An empty result from decoding a text that is not empty is taken as the sign of bad UTF-8.
    // The first test lets an empty text through, since that decodes to empty without being wrong.
    if (!utf8.empty() && DecodeWireText(utf8).empty()) {
        throw ECommandLineError(option + ": the text is not UTF-8");
    }
    return Utf8ToGbk(utf8);
}

// from_chars takes neither blanks nor a sign for an unsigned value, and reports overflow as an
// error. Comparing stop with end refuses trailing characters: "8886x" stops at the x. The range
// test comes before the cast, which would otherwise cut 65537 down to 1.
std::uint16_t ParsePort(const std::string& text) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value < 1 || value > 65535) {
        throw ECommandLineError("--port: '" + text + "' is not a port number (1 to 65535)");
    }
    return static_cast<std::uint16_t>(value);
}

// The characters are checked before strtod sees them, because strtod alone would also accept
// "1e3", "inf" or leading blanks. "1.5" gives 1500 ms and ".5" gives 500 ms; "1.2.3" fails at its
// second point and "." for having no digit.
std::chrono::milliseconds ParseTimeout(const std::string& text) {
    // Digits with an optional fraction: no sign, no exponent, no blanks.
    bool digits = false, point = false, good = !text.empty();
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            good = false;
        }
    }
    // A text that failed the check counts as 0 and is never converted. The lower bound of 0.001
    // keeps the rounded result at 1 ms or more, and the upper bound also catches digit strings too
    // long for a sensible number.
    const double seconds = good && digits ? std::strtod(text.c_str(), nullptr) : 0;
    if (!good || !digits || seconds < 0.001 || seconds > 86400) {
        throw ECommandLineError("--timeout: '" + text +
                                "' is not a number of seconds (0.001 to 86400)");
    }
    return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
}

// The option's name is passed in only for the message, so that the user sees which of the two
// moments was wrong.
TDateTime ParseMoment(const std::string& option, const std::string& text) {
    TDateTime value = 0;
    if (!TryStrToDateTime(text, value)) {
        throw ECommandLineError(option + ": '" + text +
                                "' is not a date and time (e.g. \"2026-12-15 14:00:00\")");
    }
    return value;
}

} // namespace

TClientCommand ParseCommandLine(const std::vector<std::string>& arguments) {
    TClientCommand command;
    std::optional<TClientCommand::Kind> kind;
    std::vector<std::string> operands;
    std::vector<std::pair<std::string, std::string>> issueValues; // option, value
    bool help = false;
    bool version = false;

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Whatever is not a long option is handled in this block: -h, operands and wrong short
        // options. A bare "--" is sent here too and ends as an unknown option, not as an
        // end-of-options mark.
        if (argument.size() < 2 || argument.compare(0, 2, "--") != 0 || argument == "--") {
            if (argument == "-h") {
                help = true;
                continue;
            }
            // A single "-" has size 1 and so passes as an operand, which "send -" needs to name
            // standard input.
            if (argument.size() > 1 && argument[0] == '-') {
                throw ECommandLineError("unknown option " + argument);
            }
            operands.push_back(argument);
            continue;
        }
        // --name value, or --name=value
        const std::size_t eq = argument.find('=');
        // Without a "=", eq is npos and substr yields the whole argument. Only the first "="
        // splits, so --guest=a=b has the value "a=b".
        const std::string name = argument.substr(0, eq);
        const OptionSpec* spec = FindOption(name);
        if (spec == nullptr) {
            throw ECommandLineError("unknown option " + name);
        }
        std::string value;
        if (spec->takesValue) {
            if (eq != std::string::npos) {
                value = argument.substr(eq + 1);
            } else if (i + 1 < arguments.size()) {
                // The next argument is taken whatever it looks like, even with leading dashes, and
                // the increment keeps the loop from reading it again as an option or operand.
                value = arguments[++i];
            } else {
                throw ECommandLineError(name + " needs a value");
            }
        } else if (eq != std::string::npos) {
            throw ECommandLineError(name + " takes no value");
        }

        // Common options may be repeated, and the last one wins. --help and --version only set a
        // flag here, so a wrong option later on the line is still reported.
        if (name == "--help") {
            help = true;
        } else if (name == "--version") {
            version = true;
        } else if (name == "--host") {
            if (value.empty()) {
                throw ECommandLineError("--host needs a host name or address");
            }
            command.host = value;
        } else if (name == "--port") {
            command.port = ParsePort(value);
        } else if (name == "--timeout") {
            command.timeout = ParseTimeout(value);
        } else if (name == "--raw") {
            command.raw = true;
        } else {
            // Kept in the order given and not yet judged, because the command word may still
            // follow.
            issueValues.emplace_back(name, value);
        }
    }

    // Answered before the operands are looked at, so --help works without a command. It also goes
    // before --version when both are given.
    if (help) {
        command.kind = TClientCommand::Kind::Help;
        return command;
    }
    if (version) {
        command.kind = TClientCommand::Kind::Version;
        return command;
    }
    if (operands.empty()) {
        throw ECommandLineError("no command given (issue, read, erase or send FILE)");
    }
    const std::string& verb = operands.front();
    if (verb == "issue") {
        kind = TClientCommand::Kind::Issue;
    } else if (verb == "read") {
        kind = TClientCommand::Kind::Read;
    } else if (verb == "erase") {
        kind = TClientCommand::Kind::Erase;
    } else if (verb == "send") {
        kind = TClientCommand::Kind::Send;
    } else {
        throw ECommandLineError("unknown command '" + verb + "'");
    }
    command.kind = *kind;

    // The count includes the command word itself: "send FILE" is 2, the others are 1.
    const std::size_t operandsWanted = command.kind == TClientCommand::Kind::Send ? 2 : 1;
    // At least one operand is present by now, so only send can fall short; that is why the message
    // can name it outright.
    if (operands.size() < operandsWanted) {
        throw ECommandLineError("send needs the name of the file to send");
    }
    // The index is that of the first surplus operand: for "read x" one is wanted, and operands[1]
    // is the "x" reported.
    if (operands.size() > operandsWanted) {
        throw ECommandLineError("unexpected argument '" + operands[operandsWanted] + "'");
    }
    if (command.kind == TClientCommand::Kind::Send) {
        command.file = operands[1];
    }

    // Issue options with another command are refused, not ignored, and the first one given is
    // named. Past this point the command is issue.
    if (command.kind != TClientCommand::Kind::Issue) {
        if (!issueValues.empty()) {
            throw ECommandLineError(issueValues.front().first + " belongs to the issue command");
        }
        return command;
    }

    // issue: every value once; room, building, floor and the two moments
    // must be given.
    std::optional<std::string> room, building, floor, in, out;
    TIssueCardRequest& request = command.issue;
    // Names already met. A second mention raises even with the same value, and --copy counts too,
    // unlike the common options, where repeating is allowed.
    std::vector<std::string> seen;
    for (const auto& [name, value] : issueValues) {
        for (const std::string& s : seen) {
            if (s == name) {
                throw ECommandLineError(name + " is given twice");
            }
        }
        seen.push_back(name);
        if (name == "--room") {
            room = value;
        } else if (name == "--building") {
            building = value;
        } else if (name == "--floor") {
            floor = value;
        } else if (name == "--in") {
            in = value;
        } else if (name == "--out") {
            out = value;
        } else if (name == "--guest") {
            // Converted at once, so a guest name that is not UTF-8 is reported before a missing
            // --room is.
            request.GuestName = ProgramText(name, value);
        } else if (name == "--register-id") {
            request.RegisterId = ProgramText(name, value);
        } else if (name == "--copy") {
            request.IsCopy = true;
        }
    }
    // Pairs each name with a pointer to its optional, so one loop can check all five. The order
    // here decides which missing option is named first.
    const std::pair<const char*, const std::optional<std::string>*> required[] = {
        {"--room", &room}, {"--building", &building}, {"--floor", &floor},
        {"--in", &in},     {"--out", &out},
    };
    for (const auto& [name, value] : required) {
        // Only absence is an error here: "--room=" supplies an empty value and passes.
        if (!value->has_value()) {
            throw ECommandLineError(std::string("issue needs ") + name);
        }
    }
    // Each optional is known to hold a value after the loop above, so these may be dereferenced;
    // moving them before it would break that.
    request.RoomNo = ProgramText("--room", *room);
    request.RoomBuildingCode = ProgramText("--building", *building);
    request.RoomFloorCode = ProgramText("--floor", *floor);
    request.CheckIn = ParseMoment("--in", *in);
    request.CheckOut = ParseMoment("--out", *out);
    return command;
}

// The defaults, command names and exit codes below are plain text, not taken from the constants. A
// change to kDefaultPort, kDefaultTimeout, the exit codes or the option table has to be repeated
// here by hand.
std::string HelpText() {
    return R"(Usage: doorlock-client [OPTIONS] COMMAND

Sends one request to the door lock interface server and prints its answer.

Commands:
  issue     issue a guest card ("IssueCard"); needs --room, --building,
            --floor, --in and --out
  read      read the card on the encoder ("ReadCard")
  erase     erase the card on the encoder ("EraseCard")
  send FILE send FILE's bytes as they are, followed by one 0x00, and print
            the answer as received ("-" reads the bytes from standard input)

Options of the issue command (texts are UTF-8):
  --room NO           room number, e.g. 01
  --building CODE     building code, e.g. 00
  --floor CODE        floor code, e.g. 01
  --guest NAME        guest name (default: empty)
  --in "DATE TIME"    check-in, e.g. "2026-12-15 14:00:00"
  --out "DATE TIME"   check-out, e.g. "2026-12-17 12:00:00"
  --copy              a copy card: it carries the room's last check-in time
                      (default: a new card)
  --register-id ID    the registration's identifier (default: empty)

Common options:
  --host HOST         server name or address (default 127.0.0.1)
  --port PORT         server port (default 8886)
  --timeout SECONDS   give up when no complete answer has come within
                      SECONDS of starting, fractions allowed (default 30)
  --raw               write the answer's bytes exactly as received, the
                      closing 0x00 included, and nothing else
  --help, -h          show this text
  --version           show the version

Output: the answer's ResultCode, ResultMessage and CardNo, one per line
("send" prints the answer's text as received instead).

Exit status:
  0   the answer's ResultCode is 200
  1   the answer's ResultCode is 500
  2   no answer came: the connection was refused, the server closed it
      without answering, or the time-out passed (the reason goes to
      standard error)
  3   an answer came that is not a DoorResponse with ResultCode 200 or 500
  64  the command line is wrong; nothing was sent
)";
}
