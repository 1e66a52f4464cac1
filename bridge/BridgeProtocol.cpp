/*
 * Encodes and decodes what the two ends of the bridge exchange: one line of text as a greeting,
 * then frames made of a four-byte length and a body. A body is an operation letter followed by
 * untagged fields, so an encoder and its decoder must name the same fields in the same order.
 * Encoders append through Writer; decoders consume through Reader and return nothing for a body
 * that is short, has bytes left over or starts with an unknown letter. A receiver passes the four
 * head bytes to FrameLength, reads that many bytes, then decodes them.
 */
#include "BridgeProtocol.h"

#include <cstring>
#include <type_traits>

namespace bridge {

namespace {

// Builds a body by appending; each append returns the Writer itself, so fields can be chained in
// wire order.
class Writer {
public:
    Writer& U32(std::uint32_t v) {
        // Shifting fixes the order as low byte first whatever the host's own order: 0x01020304
        // goes out as 04 03 02 01.
        for (int i = 0; i < 4; ++i) {
            out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFFu));
        }
        return *this;
    }
    // The cast keeps the bit pattern, so -1 travels as FF FF FF FF and Reader::I32 restores it.
    Writer& I32(std::int32_t v) { return U32(static_cast<std::uint32_t>(v)); }
    // A text longer than 65535 bytes is cut there; no text of the library
    // comes near it.
    Writer& Text(std::string_view s) {
        const std::size_t n = s.size() < 0xFFFFu ? s.size() : 0xFFFFu;
        // The length goes first in two bytes, low byte first: a text of 300 bytes starts with 2C
        // 01. No NUL follows the text.
        out_.push_back(static_cast<char>(n & 0xFFu));
        out_.push_back(static_cast<char>((n >> 8) & 0xFFu));
        out_.append(s.data(), n);
        return *this;
    }
    Writer& Op(char op) {
        out_.push_back(op);
        return *this;
    }
    Writer& Block(const CardBlock& b) {
        return I32(b.port).I32(b.locktype).U32(b.sector).Text(b.password).U32(b.clientid);
    }
    // Moves the buffer out, so this has to be the last call on a Writer.
    std::string Take() { return std::move(out_); }

private:
    std::string out_;
};

// Takes fields off the front of a view it doesn't own, so the body must outlive it. Once a field
// fails, ok_ stays false and Done can no longer return true.
class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}

    bool U32(std::uint32_t& v) {
        if (in_.size() < 4) {
            return Fail();
        }
        v = 0;
        for (int i = 3; i >= 0; --i) {
            // Without the unsigned cast, a byte of 0x80 or more could be sign-extended and
            // overwrite the higher bits.
            v = (v << 8) | static_cast<unsigned char>(in_[static_cast<std::size_t>(i)]);
        }
        in_.remove_prefix(4);
        return true;
    }
    bool I32(std::int32_t& v) {
        std::uint32_t u = 0;
        if (!U32(u)) {
            return false;
        }
        v = static_cast<std::int32_t>(u);
        return true;
    }
    bool Text(std::string& s) {
        if (in_.size() < 2) {
            return Fail();
        }
        const std::size_t n = static_cast<unsigned char>(in_[0]) |
                              (static_cast<std::size_t>(static_cast<unsigned char>(in_[1])) << 8);
        in_.remove_prefix(2);
        // A NUL inside a text is refused because the bridge hands these texts to the DLL through
        // c_str(), where the text would end early.
        if (in_.size() < n || in_.substr(0, n).find('\0') != std::string_view::npos) {
            return Fail();
        }
        s.assign(in_.data(), n);
        in_.remove_prefix(n);
        return true;
    }
    bool Block(CardBlock& b) {
        // The && stops at the first field that fails; the order must match Writer::Block.
        return I32(b.port) && I32(b.locktype) && U32(b.sector) && Text(b.password) &&
               U32(b.clientid);
    }
    // True when every byte was taken and nothing failed.
    bool Done() const { return ok_ && in_.empty(); }

private:
    bool Fail() {
        ok_ = false;
        return false;
    }
    std::string_view in_;
    bool ok_ = true;
};

} // namespace

char OperationOf(const Request& request) {
    return std::visit(
        [](const auto& r) -> char {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, WriteRequest>) {
                return 'W';
            } else if constexpr (std::is_same_v<T, ReadRequest>) {
                return 'R';
            } else if constexpr (std::is_same_v<T, AlarmRequest>) {
                return 'A';
            } else {
                // Whatever isn't matched above becomes 'S', so a further request type needs its
                // own branch.
                return 'S';
            }
        },
        request);
}

// A SerialRequest has no fields and matches neither branch below, so its body is the letter alone.
std::string EncodeRequest(const Request& request) {
    Writer w;
    w.Op(OperationOf(request));
    if (const auto* write = std::get_if<WriteRequest>(&request)) {
        w.Block(write->block)
            .I32(write->cardno)
            .U32(write->arg7)
            .I32(write->arg8)
            .Text(write->room)
            .Text(write->arg10)
            .Text(write->pubdoor)
            .Text(write->start)
            .Text(write->end);
    } else if (const auto* read = std::get_if<ReadRequest>(&request)) {
        w.Block(read->block);
    } else if (const auto* alarm = std::get_if<AlarmRequest>(&request)) {
        w.I32(alarm->port).I32(alarm->locktype).I32(alarm->mode);
    }
    return w.Take();
}

std::optional<Request> DecodeRequest(std::string_view body) {
    if (body.empty()) {
        return std::nullopt;
    }
    const char op = body.front();
    Reader r(body.substr(1));
    Request request;
    switch (op) {
    case 'W': {
        WriteRequest w;
        if (r.Block(w.block) && r.I32(w.cardno) && r.U32(w.arg7) && r.I32(w.arg8) &&
            r.Text(w.room) && r.Text(w.arg10) && r.Text(w.pubdoor) && r.Text(w.start) &&
            r.Text(w.end)) {
            request = std::move(w);
        }
        break;
    }
    case 'R': {
        ReadRequest read;
        if (r.Block(read.block)) {
            request = std::move(read);
        }
        break;
    }
    case 'A': {
        AlarmRequest a;
        if (r.I32(a.port) && r.I32(a.locktype) && r.I32(a.mode)) {
            request = a;
        }
        break;
    }
    case 'S':
        request = SerialRequest{};
        break;
    default:
        return std::nullopt;
    }
    // Catches both a field that failed above, where request still holds its default value, and
    // surplus bytes, such as 'S' followed by anything.
    if (!r.Done()) {
        return std::nullopt;
    }
    return request;
}

std::string EncodeAnswer(const Answer& answer) {
    Writer w;
    w.Op(answer.op).I32(answer.result);
    // The card's presence decides here, but DecodeAnswer goes by the result: a read answer must
    // carry a card exactly when its result is 0, or the other end refuses it.
    if (answer.op == 'R' && answer.card) {
        const ReadCardData& c = *answer.card;
        w.I32(c.cardno)
            .U32(c.arg7)
            .I32(c.arg8)
            .Text(c.room)
            .Text(c.arg10)
            .Text(c.pubdoor)
            .Text(c.start)
            .Text(c.end);
    } else if (answer.op == 'E') {
        w.Text(answer.error);
    }
    return w.Take();
}

std::optional<Answer> DecodeAnswer(std::string_view body) {
    if (body.empty()) {
        return std::nullopt;
    }
    Answer answer;
    answer.op = body.front();
    Reader r(body.substr(1));
    if (!r.I32(answer.result)) {
        return std::nullopt;
    }
    switch (answer.op) {
    case 'R': {
        // A failed read hands back no card.
        if (answer.result == 0) {
            ReadCardData c;
            if (!(r.I32(c.cardno) && r.U32(c.arg7) && r.I32(c.arg8) && r.Text(c.room) &&
                  r.Text(c.arg10) && r.Text(c.pubdoor) && r.Text(c.start) && r.Text(c.end))) {
                return std::nullopt;
            }
            answer.card = std::move(c);
        }
        break;
    }
    case 'E':
        if (!r.Text(answer.error)) {
            return std::nullopt;
        }
        break;
    case 'W':
    case 'A':
    case 'S':
        break;
    default:
        return std::nullopt;
    }
    if (!r.Done()) {
        return std::nullopt;
    }
    return answer;
}

// The length counts the body without its own four bytes. FrameLength rejects an empty body or one
// over kMaxFrame, so callers must stay within that range.
std::string EncodeFrame(std::string_view body) {
    std::string frame;
    frame.reserve(4 + body.size());
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) {
        frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFFu));
    }
    frame.append(body);
    return frame;
}

std::optional<std::size_t> FrameLength(const unsigned char head[4]) {
    const std::uint32_t n =
        static_cast<std::uint32_t>(head[0]) | (static_cast<std::uint32_t>(head[1]) << 8) |
        (static_cast<std::uint32_t>(head[2]) << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
    // A body has at least its letter, so 0 can't be valid. The upper bound also limits what Serve
    // allocates before it reads the body.
    if (n == 0 || n > kMaxFrame) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(n);
}

// The path must not contain a line break, which would end the greeting early; the bridge passes it
// through LineName first.
std::string ReadyLine(std::string_view dllPath) {
    std::string line(kGreeting);
    line += "READY ";
    line += dllPath;
    line += '\n';
    return line;
}

std::string ErrorLine(std::uint32_t windowsError, std::string_view what, std::string_view name) {
    std::string line(kGreeting);
    line += "ERROR ";
    line += std::to_string(windowsError);
    line += ' ';
    line += what;
    line += ' ';
    line += name;
    line += '\n';
    return line;
}

std::optional<Greeting> ParseGreeting(std::string_view line) {
    // Accepts a line ending in LF, in CR LF or in neither.
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    if (line.substr(0, kGreeting.size()) != kGreeting) {
        return std::nullopt;
    }
    line.remove_prefix(kGreeting.size());
    Greeting greeting;
    if (line.substr(0, 6) == "READY ") {
        greeting.ready = true;
        greeting.dll = std::string(line.substr(6));
        return greeting;
    }
    if (line.substr(0, 6) != "ERROR ") {
        return std::nullopt;
    }
    line.remove_prefix(6);
    const std::size_t space = line.find(' ');
    // With no space, find gives npos and substr takes the whole rest, so "ERROR 126" is valid and
    // leaves failure empty.
    const std::string_view digits = line.substr(0, space);
    // Ten digits are enough for 4294967295 and can't overflow the 64-bit sum; 4294967296 also has
    // ten and is refused by the range check below.
    if (digits.empty() || digits.size() > 10) {
        return std::nullopt;
    }
    std::uint64_t code = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        code = code * 10 + static_cast<unsigned>(c - '0');
    }
    if (code > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    greeting.code = static_cast<std::uint32_t>(code);
    // Everything after the first space stays one text: "126 LoadLibrary a.dll" gives code 126 and
    // failure "LoadLibrary a.dll".
    greeting.failure =
        space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1));
    return greeting;
}

} // namespace bridge
