// The encoder simulator: the four functions of the Bt73 encoder library,
// standing in for the vendor's library on machines without the encoder. It
// behaves as an encoder with one card slot and keeps its files in the folder
// of the running program (for the Windows DLL, the program that loaded it):
//
//   Bt73Sim.ini   optional, counts from the next call, section [Encoder]:
//                 CardPresent (1), WriteResult (0), ReadResult (0), DelayMs (0)
//   Bt73Card.ini  the card on the encoder, section [Card]: CardNo, Arg7, Arg8,
//                 RoomNo, Arg10, PubDoor, Start, End; no file is a blank card.
//                 Written whole under an exclusive lock and read under a
//                 shared one, so a reader never sees half a card
//   Bt73Sim.log   one line per call: the function's name, then name=value for
//                 each argument and result=N, separated by TAB, ending in LF;
//                 in a text TAB, CR, LF and backslash are written \t, \r, \n
//                 and \\, so a line is always one whole call
//   Bt73Serial.ini  section [Serial], LastNo: the last card number handed
//                 out, so that numbers never repeat, also after a restart; a
//                 file that cannot be written is warned of once, on standard
//                 error and as a "Warning" line of the journal. Numbers are
//                 always positive: past 2147483647 they start again at 1
//
// The files are created readable by their owner only (0600 on Linux, an
// access list for the owner alone on Windows; the journal holds the lock
// system's password) and never opened through a link (a symbolic link, or on
// Windows a reparse point): a link or anything else that is not a plain file
// in a file's place is refused (a card write then fails with 3, a journal
// line is dropped); so is a card file with another name as well (a hard
// link), which a card write would change under that name too.
//
// Results: 0 success; 1 no card on the encoder; 2 a blank card (read);
// 3 the card file could not be written; WriteResult and ReadResult script
// any other value.
//
// One call runs at a time, as on the one encoder the library drives; a
// caller waits for the call before it, delay included.
//
// A call costs little: the control and card files are read again only when
// they have changed, the journal and the serial file stay open while their
// names stay (the change notices tell), and a card is written in place
// rather than replaced (Linux). Every call takes the change notices first,
// Reader_Alarm too, so a journal moved away is started afresh from the very
// next line.
//
// This file is the same on every system; what differs (paths, opening,
// locking and writing files, change notices, the local time) is behind
// Bt73SimPlatform.h: Bt73SimPosix.cpp for libbtlock73L.so on Linux,
// Bt73SimWindows.cpp for btlock73L.dll.

#define BTLOCK73L_BUILDING
#include "Bt73SimPlatform.h"
#include "driver/Btlock73L.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace bt73sim;

// ---- Small text helpers ----

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// A decimal integer with an optional sign and blanks around it.
std::optional<std::int64_t> ParseInteger(std::string_view text) {
    text = Trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.size() > 18) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// ---- INI files: one section's keys, as name=value pairs ----

using Keys = std::vector<std::pair<std::string, std::string>>;

// The keys of `section`; names match without regard to case, blanks around
// names and values are dropped, a value in a pair of quotes reads without
// them, the first of duplicate keys wins.
Keys ParseSection(std::string_view content, std::string_view section) {
    Keys keys;
    bool inSection = false;
    while (!content.empty()) {
        const std::size_t eol = content.find('\n');
        const std::string_view line = Trim(content.substr(0, eol));
        content.remove_prefix(eol == std::string_view::npos ? content.size() : eol + 1);
        if (!line.empty() && line.front() == '[') {
            const std::size_t close = line.find(']');
            inSection = close != std::string_view::npos &&
                        SameName(Trim(line.substr(1, close - 1)), section);
            continue;
        }
        const std::size_t eq = line.find('=');
        if (!inSection || eq == std::string_view::npos || line.front() == ';') {
            continue;
        }
        const std::string_view name = Trim(line.substr(0, eq));
        std::string_view value = Trim(line.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        const bool known = std::any_of(keys.begin(), keys.end(),
                                       [&](const auto& kv) { return SameName(kv.first, name); });
        if (!known) {
            keys.emplace_back(std::string(name), std::string(value));
        }
    }
    return keys;
}

const std::string* FindKey(const Keys& keys, std::string_view name) {
    for (const auto& kv : keys) {
        if (SameName(kv.first, name)) {
            return &kv.second;
        }
    }
    return nullptr;
}

std::int64_t IntegerKey(const Keys& keys, std::string_view name, std::int64_t defaultValue) {
    const std::string* value = FindKey(keys, name);
    if (value == nullptr) {
        return defaultValue;
    }
    return ParseInteger(*value).value_or(defaultValue);
}

std::string TextKey(const Keys& keys, std::string_view name) {
    const std::string* value = FindKey(keys, name);
    return value == nullptr ? std::string() : *value;
}

// A value as a line of the file keeps it: a text with blanks at an end or in
// quotes is wrapped in quotes, and a line break ends it.
std::string IniValue(std::string_view text) {
    text = text.substr(0, std::min(text.find('\r'), text.find('\n')));
    const bool wrap =
        !text.empty() && (IsBlank(text.front()) || IsBlank(text.back()) ||
                          (text.size() >= 2 && text.front() == '"' && text.back() == '"'));
    if (!wrap) {
        return std::string(text);
    }
    // Appended piece by piece: g++ 12 at -O3 warns falsely about "\"" + s.
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.push_back('"');
    quoted.append(text);
    quoted.push_back('"');
    return quoted;
}

// ---- Files ----

// The whole file; with `locked`, under a shared lock, so that a card being
// written by another copy of the library is read before or after the write.
// Nothing when it is missing, a link or no plain file.
std::optional<std::string> ReadWholeFile(const Path& path, bool locked = false) {
    File file = File::OpenPlain(path, Access::kRead);
    if (!file.IsOpen()) {
        return std::nullopt;
    }
    if (locked) {
        file.Lock(false); // without the lock the read goes on all the same
    }
    return file.ReadRest(); // closing the file lets go of the lock
}

// ---- The simulator's state ----

struct Controls {
    bool cardPresent = true;
    std::int32_t writeResult = 0;
    std::int16_t readResult = 0;
    std::int64_t delayMs = 0;
};

struct Card {
    std::int32_t cardNo = 0;
    std::uint32_t arg7 = 0;
    std::int32_t arg8 = 0;
    std::string room, arg10, pubDoor, start, end;
};

class Simulator {
public:
    Simulator()
        : controlPath_(ProgramFile("Bt73Sim.ini")), cardPath_(ProgramFile("Bt73Card.ini")),
          journalPath_(ProgramFile("Bt73Sim.log")), serialPath_(ProgramFile("Bt73Serial.ini")),
          watch_(ProgramFolder(), controlPath_, cardPath_) {}

    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    std::mutex& Lock() { return mutex_; }

    // The calls below expect Lock() held; every call begins with Begin().

    // Takes the change notices that came since the last call.
    void Begin() { watch_.Poll(); }

    // The files are read again only when they have changed: as the change
    // notices tell, or, without them, as their stat tells.
    Controls ReadControls() {
        if (watch_.Active()) {
            if (watch_.Changed(FileWatch::kControl)) {
                watch_.Renew(FileWatch::kControl);
                controls_ = LoadControls(ReadWholeFile(controlPath_));
            }
            return controls_;
        }
        const Stamp stamp = StampOf(controlPath_);
        if (!(stamp == controlStamp_) || !IsSettled(stamp)) {
            controlStamp_ = stamp;
            controls_ = LoadControls(stamp.exists ? ReadWholeFile(controlPath_) : std::nullopt);
        }
        return controls_;
    }

    // The card on the encoder; none for a blank card.
    std::optional<Card> ReadCard() {
        if (watch_.Active()) {
            if (watch_.Changed(FileWatch::kCard)) {
                watch_.Renew(FileWatch::kCard);
                card_ = LoadCard(ReadWholeFile(cardPath_, true));
            }
            return card_;
        }
        const Stamp stamp = StampOf(cardPath_);
        if (!(stamp == cardStamp_) || !(IsSettled(stamp) || cardWrittenHere_)) {
            cardStamp_ = stamp;
            cardWrittenHere_ = false;
            card_ = LoadCard(stamp.exists ? ReadWholeFile(cardPath_, true) : std::nullopt);
        }
        return card_;
    }

    bool WriteCard(const Card& card) {
        std::string content = "[Card]\n";
        content += "CardNo=" + std::to_string(card.cardNo) + "\n";
        content += "Arg7=" + std::to_string(card.arg7) + "\n";
        content += "Arg8=" + std::to_string(card.arg8) + "\n";
        content += "RoomNo=" + IniValue(card.room) + "\n";
        content += "Arg10=" + IniValue(card.arg10) + "\n";
        content += "PubDoor=" + IniValue(card.pubDoor) + "\n";
        content += "Start=" + IniValue(card.start) + "\n";
        content += "End=" + IniValue(card.end) + "\n";
        if (!WriteCardFile(cardPath_, content)) {
            // Whatever is on the disk now is read at the next call.
            watch_.MarkChanged(FileWatch::kCard);
            cardStamp_ = Stamp{};
            cardWrittenHere_ = false;
            card_.reset();
            return false;
        }
        // The file now holds exactly what was just written. With change
        // notices the write is noticed and the file read once more. Without
        // them, a file replaced with a new identity keeps this copy until the
        // file changes; a file written in place keeps its identity, so that
        // another copy's write of the same size within the same tick of the
        // file clock would not show: it is read once more.
        if (!watch_.Active()) {
            if (kCardWrittenInPlace) {
                cardStamp_ = Stamp{};
                cardWrittenHere_ = false;
            } else {
                cardStamp_ = StampOf(cardPath_);
                cardWrittenHere_ = true;
            }
        }
        card_ = ReadBack(card);
        return true;
    }

    // Appends one line with a single write, so lines of concurrent
    // processes do not mix. A journal removed while the program runs is
    // created afresh.
    void Journal(const std::string& line) {
        if (watch_.Active()) {
            if (watch_.Changed(FileWatch::kJournal)) {
                // The name was removed, replaced or made anew.
                watch_.Renew(FileWatch::kJournal);
                journal_.Close();
            }
        } else if (journal_.IsOpen() && !journal_.StillNamed()) {
            journal_.Close();
        }
        if (!journal_.IsOpen()) {
            journal_ = File::OpenOrCreatePlain(journalPath_, Access::kAppend);
        }
        journal_.WriteAll(line);
    }

    // Seconds since 2000-01-01 00:00 local time, one more than the last
    // number handed out when the clock has not moved past it. The last
    // number is kept in its file, under a lock, so that it counts on from
    // there after a restart and in every copy of the library that shares the
    // folder. Without the file (it cannot be written) the numbers still
    // never repeat while the library stays loaded.
    //
    // The file stays open between calls while its name stays, as the change
    // notices tell: the lock is taken and let go on the open file. Without
    // the notices it is opened for the call and closed after it.
    std::int32_t NextSerialNo() {
        if (!watch_.Active() || watch_.Changed(FileWatch::kSerial)) {
            // The name was removed, replaced or made anew.
            watch_.Renew(FileWatch::kSerial);
            serial_.Close();
        }
        if (!serial_.IsOpen()) {
            serial_ = File::OpenOrCreatePlain(serialPath_, Access::kReadWrite);
        }
        constexpr std::size_t kMost = 64;
        std::size_t readBytes = kMost;
        if (serial_.IsOpen()) {
            serial_.Lock(true); // without the lock the number is still taken
            const std::string content = serial_.ReadFromStart(kMost);
            readBytes = content.size();
            const std::int64_t kept = IntegerKey(ParseSection(content, "Serial"), "LastNo", 0);
            if (!lastSerial_ || kept > *lastSerial_) {
                lastSerial_ = kept;
            }
        }
        const std::int32_t serial = NextFromClock();
        // The file is cut only when it may be longer than what is written: a
        // longer, hand-written file that cannot be cut keeps its tail; the
        // number still reads.
        const std::string text = "[Serial]\nLastNo=" + std::to_string(*lastSerial_) + "\n";
        const bool kept =
            serial_.IsOpen() &&
            serial_.WriteFromStart(text, readBytes >= kMost || readBytes > text.size());
        if (kept && watch_.Active()) {
            serial_.Unlock();
        } else {
            serial_.Close(); // lets go of the lock; opened afresh at the next call
        }
        if (!kept && !serialWarned_) {
            // Once, until the file can be kept again: without it, numbers
            // repeat after a restart.
            serialWarned_ = true;
            const std::string text = "Bt73Serial.ini beside the program cannot be written: card "
                                     "numbers may repeat after a restart";
            std::fprintf(stderr, "btlock73L: warning: %s\n", text.c_str());
            std::fflush(stderr);
            warning_ = text;
        } else if (kept) {
            serialWarned_ = false;
        }
        return serial;
    }

    // A warning for the journal, once.
    std::optional<std::string> TakeWarning() { return std::exchange(warning_, std::nullopt); }

private:
    std::int32_t NextFromClock() {
        const std::tm local = LocalNow();
        const std::int64_t days =
            DaysFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) -
            DaysFromCivil(2000, 1, 1);
        std::int64_t serial =
            days * 86400 + local.tm_hour * 3600 + local.tm_min * 60 + std::min(local.tm_sec, 59);
        if (lastSerial_ && serial <= *lastSerial_) {
            serial = *lastSerial_ + 1;
        }
        // A card number is positive: past the largest one the numbers start
        // again at 1 (in 2068 by the clock, or after a LastNo written by hand).
        if (serial < 1 || serial > std::numeric_limits<std::int32_t>::max()) {
            serial = 1;
        }
        lastSerial_ = serial;
        return static_cast<std::int32_t>(serial);
    }

    // The controls a control file sets; the defaults without one.
    static Controls LoadControls(const std::optional<std::string>& content) {
        Controls controls;
        if (content) {
            const Keys keys = ParseSection(*content, "Encoder");
            controls.cardPresent = IntegerKey(keys, "CardPresent", 1) != 0;
            controls.writeResult = static_cast<std::int32_t>(IntegerKey(keys, "WriteResult", 0));
            controls.readResult = static_cast<std::int16_t>(IntegerKey(keys, "ReadResult", 0));
            controls.delayMs = std::max<std::int64_t>(0, IntegerKey(keys, "DelayMs", 0));
        }
        return controls;
    }

    // The card a card file holds; none without a file or a CardNo.
    static std::optional<Card> LoadCard(const std::optional<std::string>& content) {
        if (!content) {
            return std::nullopt;
        }
        const Keys keys = ParseSection(*content, "Card");
        if (FindKey(keys, "CardNo") == nullptr) {
            return std::nullopt;
        }
        Card card;
        card.cardNo = static_cast<std::int32_t>(IntegerKey(keys, "CardNo", 0));
        card.arg7 = static_cast<std::uint32_t>(IntegerKey(keys, "Arg7", 0));
        card.arg8 = static_cast<std::int32_t>(IntegerKey(keys, "Arg8", 0));
        card.room = TextKey(keys, "RoomNo");
        card.arg10 = TextKey(keys, "Arg10");
        card.pubDoor = TextKey(keys, "PubDoor");
        card.start = TextKey(keys, "Start");
        card.end = TextKey(keys, "End");
        return card;
    }

    static std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
        y -= m <= 2;
        const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
        const auto yoe = static_cast<unsigned>(y - era * 400);
        const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
    }

    // The card as a later read of the file gives it back.
    static Card ReadBack(Card card) {
        for (std::string* text : {&card.room, &card.arg10, &card.pubDoor, &card.start, &card.end}) {
            text->resize(std::min({text->size(), text->find('\r'), text->find('\n')}));
        }
        return card;
    }

    std::mutex mutex_;
    const Path controlPath_, cardPath_, journalPath_, serialPath_;
    Stamp controlStamp_;
    Controls controls_;
    Stamp cardStamp_;
    bool cardWrittenHere_ = false;
    std::optional<Card> card_;
    File journal_;
    File serial_;
    std::optional<std::int64_t> lastSerial_;
    bool serialWarned_ = false;
    std::optional<std::string> warning_;
    FileWatch watch_;
};

Simulator& TheSimulator() {
    static Simulator simulator;
    return simulator;
}

void Delay(const Controls& controls) {
    if (controls.delayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(controls.delayMs));
    }
}

// Copies a text into a buffer of width + 1 bytes, cut to the width.
void CopyCut(char* buffer, const std::string& text, std::size_t width) {
    const std::size_t n = std::min(text.size(), width);
    text.copy(buffer, n);
    buffer[n] = '\0';
}

constexpr std::int32_t kNoCard = 1;
constexpr std::int16_t kBlankCard = 2;
constexpr std::int32_t kCardNotWritten = 3;

// One line of the journal: the function's name, then TAB name=value for each
// field, then LF; put together in one buffer.
class JournalLine {
public:
    explicit JournalLine(const char* function) {
        text_.reserve(256);
        text_ = function;
    }
    JournalLine& Field(const char* name, std::int64_t value) {
        Name(name);
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        text_.append(digits, end);
        return *this;
    }
    // A text with TAB, CR, LF and backslash escaped, so that it can neither
    // end its field nor its line.
    JournalLine& Field(const char* name, const char* text) {
        Name(name);
        for (; *text != '\0'; ++text) {
            switch (*text) {
            case '\t':
                text_ += "\\t";
                break;
            case '\r':
                text_ += "\\r";
                break;
            case '\n':
                text_ += "\\n";
                break;
            case '\\':
                text_ += "\\\\";
                break;
            default:
                text_ += *text;
            }
        }
        return *this;
    }
    const std::string& End() {
        text_ += '\n';
        return text_;
    }

private:
    void Name(const char* name) {
        text_ += '\t';
        text_ += name;
        text_ += '=';
    }
    std::string text_;
};

} // namespace

extern "C" {

int32_t BTLOCK73L_CALL Write_Guest_Card(int32_t port, int32_t locktype, uint32_t sector,
                                        const char* password, uint32_t clientid, int32_t cardno,
                                        uint32_t arg7, int32_t arg8, const char* room,
                                        const char* arg10, const char* pubdoor, const char* start,
                                        const char* end) {
    Simulator& sim = TheSimulator();
    const std::lock_guard guard(sim.Lock());
    sim.Begin();
    const Controls controls = sim.ReadControls();
    Delay(controls);
    std::int32_t result = 0;
    if (!controls.cardPresent) {
        result = kNoCard;
    } else if (controls.writeResult != 0) {
        result = controls.writeResult;
    } else {
        Card card;
        card.cardNo = cardno;
        card.arg7 = arg7;
        card.arg8 = arg8;
        card.room = room;
        card.arg10 = arg10;
        card.pubDoor = pubdoor;
        card.start = start;
        card.end = end;
        result = sim.WriteCard(card) ? 0 : kCardNotWritten;
    }
    sim.Journal(JournalLine("Write_Guest_Card")
                    .Field("port", port)
                    .Field("locktype", locktype)
                    .Field("sector", sector & 0xFFu)
                    .Field("password", password)
                    .Field("clientid", clientid)
                    .Field("cardno", cardno)
                    .Field("arg7", arg7)
                    .Field("arg8", arg8)
                    .Field("room", room)
                    .Field("arg10", arg10)
                    .Field("pubdoor", pubdoor)
                    .Field("start", start)
                    .Field("end", end)
                    .Field("result", result)
                    .End());
    return result;
}

int16_t BTLOCK73L_CALL Read_Guest_Card(int32_t port, int32_t locktype, uint32_t sector,
                                       const char* password, uint32_t clientid, int32_t* cardno,
                                       uint32_t* arg7, int32_t* arg8, char* room, char* arg10,
                                       char* pubdoor, char* start, char* end) {
    Simulator& sim = TheSimulator();
    const std::lock_guard guard(sim.Lock());
    sim.Begin();
    const Controls controls = sim.ReadControls();
    Delay(controls);
    std::int16_t result = 0;
    std::int32_t handedBack = 0;
    if (!controls.cardPresent) {
        result = kNoCard;
    } else if (controls.readResult != 0) {
        result = controls.readResult;
    } else if (const std::optional<Card> card = sim.ReadCard(); !card) {
        result = kBlankCard;
    } else {
        *cardno = card->cardNo;
        *arg7 = card->arg7;
        *arg8 = card->arg8;
        CopyCut(room, card->room, BTLOCK73L_ROOM_CHARS);
        CopyCut(arg10, card->arg10, BTLOCK73L_ARG10_CHARS);
        CopyCut(pubdoor, card->pubDoor, BTLOCK73L_PUBDOOR_CHARS);
        CopyCut(start, card->start, BTLOCK73L_VALIDITY_CHARS);
        CopyCut(end, card->end, BTLOCK73L_VALIDITY_CHARS);
        handedBack = card->cardNo;
    }
    sim.Journal(JournalLine("Read_Guest_Card")
                    .Field("port", port)
                    .Field("locktype", locktype)
                    .Field("sector", sector & 0xFFu)
                    .Field("password", password)
                    .Field("clientid", clientid)
                    .Field("cardno", handedBack)
                    .Field("result", result)
                    .End());
    return result;
}

int32_t BTLOCK73L_CALL Reader_Alarm(int32_t port, int32_t locktype, int32_t mode) {
    Simulator& sim = TheSimulator();
    const std::lock_guard guard(sim.Lock());
    sim.Begin();
    sim.Journal(JournalLine("Reader_Alarm")
                    .Field("port", port)
                    .Field("locktype", locktype)
                    .Field("mode", mode)
                    .Field("result", std::int64_t{0})
                    .End());
    return 0;
}

int32_t BTLOCK73L_CALL SerialNo_FromNow(void) {
    Simulator& sim = TheSimulator();
    const std::lock_guard guard(sim.Lock());
    sim.Begin();
    const std::int32_t result = sim.NextSerialNo();
    sim.Journal(JournalLine("SerialNo_FromNow").Field("result", result).End());
    if (const std::optional<std::string> warning = sim.TakeWarning()) {
        sim.Journal(JournalLine("Warning").Field("text", warning->c_str()).End());
    }
    return result;
}

} // extern "C"
