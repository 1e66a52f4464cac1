#pragma once
// The daily operation log: one text file beside the program, named after the
// day the program started ("yyyymmdd.LOG"), one entry
// "yyyy-mm-dd hh:nn:ss " + text + CR LF per WriteLog, as GBK bytes. A line
// break inside a text is written as CR LF and a TAB, so every line that
// begins with a time stamp begins an entry of this program; continuation
// lines begin with the TAB.
//
// The file is created readable by its owner only (0600) and never opened
// through a symbolic link: a link, a FIFO or anything else that is not a
// plain file in its place drops the entry.
//
// What the file shows of a text, so that the whole file always converts with
// `iconv -f GBK -t UTF-8`:
//   - a line break (CR LF, a lone CR or a lone LF) as CR LF and a TAB;
//   - a TAB and every GBK character as they are;
//   - every other byte as "\xNN" (two upper-case hex digits): control
//     characters (0x00-0x1F but TAB, CR and LF, and 0x7F), and bytes that
//     begin no character iconv's GBK converts (0xFF, a lead byte without a
//     fitting trail byte or whose pair iconv has no character for; 0x80 is
//     its euro sign and stays);
//   - a backslash followed by "x" as "\x5C", so that "\x" in the file always
//     begins an escape; any other backslash as it is.
//
// A received request: an entry that begins with "收到消息: " and a line
// break is the request handler's entry of a received request
// (DoorlockMessageHandlerUnit: the request's first kLoggedRequestBytes bytes,
// then, when it was longer, a line "（以下 N 字节未记录）"). Of it the file
// takes the request's text up to kLoggedRequestBytes bytes as written (line
// breaks and escapes counted), cut between characters, then the line
// "（以下 N 字节未记录）" with N the bytes of the request not written. While
// the file system holding the log has less free space than the set minimum
// (SetMinFreeSpace), the request's text is left out altogether and the entry
// says "（磁盘剩余空间不足，以下 N 字节未记录）"; every other entry is
// written as usual. The free space is looked at at most once a second (by the
// program's clock, Now()); the entry that finds it gone below the minimum is
// preceded by a warning entry, and the one that finds it back by a notice,
// both also echoed like failures.
//
// A value a request gave, quoted in an entry (the room number of
// "房间(0101)发卡成功", "新建房间0101", "客户端已断开，请求未执行：房间(0101)发卡"):
// the entry is put together from pieces (TLogEntry), the request's values
// marked (RequestValue). Of such a value the file takes up to
// kLoggedValueBytes bytes as written (line breaks and escapes counted), cut
// between characters, then "（以下 N 字节未记录）" with N the value's bytes
// left out; while the free space is below the minimum, up to
// kLoggedValueBytesLowSpace bytes, then "（磁盘剩余空间不足，以下 N 字节未记录）".
// A value that fits is written as it is. The echo of such an entry shows
// the same part of the value and the same note.
//
// Threads: WriteLog may be called from any thread at any time. Entries from
// this process are written one after the other, never dropped and never
// mixed. The file is opened, locked, appended and closed for each entry, so
// a writer in another process that holds the file makes an entry wait a
// short, bounded time and then be dropped. No failure reaches the caller.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A received request is logged up to this many bytes of the file, as
// written; the entry then tells how many bytes of the request were left out.
inline constexpr std::size_t kLoggedRequestBytes = 4096;

// A value a request gave is quoted in an entry up to this many bytes of the
// file, as written, and up to the smaller number while the log's file
// system is short of space; a note then tells how many bytes were left out.
inline constexpr std::size_t kLoggedValueBytes = 256;
inline constexpr std::size_t kLoggedValueBytesLowSpace = 32;

// One piece of an entry: the program's own text, or a value a request gave
// (RequestValue), which the log cuts.
struct TLogPiece {
    TLogPiece(std::string text) : Text(std::move(text)) {}
    TLogPiece(const char* text) : Text(text) {}
    std::string Text;
    bool FromRequest = false;
};
// An entry put together from pieces, in order.
using TLogEntry = std::vector<TLogPiece>;
// An entry's pieces, wherever they are kept.
using TLogPieces = std::span<const TLogPiece>;
// A value a request gave, as a piece of an entry.
TLogPiece RequestValue(std::string_view value);

// The space of a file system, in bytes: what this program may still write
// (statvfs's f_bavail) and its whole size.
struct TFreeSpace {
    std::uint64_t Available = 0;
    std::uint64_t Size = 0;
};

// The minimum free space by default: 256 MiB, or 5 % of the file system's
// size when that is less.
inline constexpr std::uint64_t kDefaultLogMinFreeBytes = 256ull << 20;
inline constexpr unsigned kDefaultLogMinFreePercent = 5;

class TLogFile {
public:
    explicit TLogFile(std::string logFileName);

    // Appends one entry; never fails towards its caller.
    void WriteLog(std::string_view text);

    // An entry that reports a failure: written like WriteLog and, while the
    // error echo is on, also echoed (see SetErrorEcho).
    void WriteErrorLog(std::string_view text);

    // The same for an entry that quotes values a request gave.
    void WriteLog(const TLogEntry& entry);
    void WriteErrorLog(const TLogEntry& entry);

    // Appends the entry and echoes it when it is a failure or was not taken.
    // `moment`: when the entry was made, for its time stamp.
    void Write(TLogPieces entry, bool reportsFailure, double moment);

    const std::string& LogFileName() const { return logFileName_; }

    // The free space under which request texts are left out: nullopt for
    // the default (kDefaultLogMinFreeBytes, or kDefaultLogMinFreePercent of
    // the file system when that is less), 0 to log them whatever the space.
    // Request texts are logged again once the free space is a tenth above
    // the minimum. Set at start-up, before the first entry.
    void SetMinFreeSpace(std::optional<std::uint64_t> bytes);

    // Where the free space is found for the log's folder: statvfs when
    // empty (the default); a test's stand-in otherwise. nullopt: unknown,
    // nothing changes.
    using TFreeSpaceSource = std::function<std::optional<TFreeSpace>(const std::string& folder)>;
    void SetFreeSpaceSourceForTesting(TFreeSpaceSource source);

    // The log file name for a program folder ("/" at its end) and a date:
    // dir + "yyyymmdd" + ".LOG".
    static std::string MakeLogFileName(const std::string& dir, double date);

private:
    // Appends the entry; false, with the reason in `why`, when the file
    // could not take it. `notice`: the warning or notice about the free
    // space entered before it, empty when there is none.
    // `shown`: the entry's text with the request's values cut as the file
    // shows them, for the echo.
    bool Append(TLogPieces entry, double moment, std::string& shown, std::string& why,
                std::string& notice);

    // "yyyy-mm-dd hh:nn:ss " of `now`; the caller holds mutex_.
    const std::string& TimeStamp(double now);
    // Looks at the free space when a second has passed since the last look;
    // the warning or notice when the state changed, otherwise "". The
    // caller holds mutex_.
    std::string CheckFreeSpace(double now);
    // The text of an entry as the file shows it, without its stamp and its
    // line end, put at the end of entry_.
    void AppendEntryText(std::string_view text);

    const std::string logFileName_;
    std::mutex mutex_;
    // Kept between entries, under mutex_: the time stamp of the last second
    // written, and the buffer in which an entry is put together.
    std::string stamp_;
    std::string entry_;
    // The free-space rule, under mutex_.
    std::optional<std::uint64_t> minFreeBytes_;
    TFreeSpaceSource freeSpaceSource_;
    std::optional<double> lastSpaceCheck_; // Now() of the last look
    bool spaceLow_ = false;                // request texts are left out
};

// Created in start-up step 2, released in shutdown step 5.
extern std::unique_ptr<TLogFile> gLogFile;

// WriteLog on gLogFile; does nothing while there is no log (before start-up,
// after shutdown, in tests that make none).
void WriteLog(std::string_view text);
void WriteLog(const TLogEntry& entry);

// An entry that reports a failure (a store error, an encoder error code, a
// card written but not recorded, a refused client): written like WriteLog,
// and echoed while the error echo is on, also when there is no log.
// Every failure entry goes through here, so that an administrator who
// reads only the service journal sees it too.
void WriteErrorLog(std::string_view text);
void WriteErrorLog(const TLogEntry& entry);

// Entries kept aside while a card has its turn at the encoder: the turn is
// the part of a card that no other card shares, so its entries are written
// once it is over, by the thread that answers the card, while the next card
// has its turn. Each keeps the moment it was made, for its time stamp, and
// the entries keep their order.
class TLogHeld {
public:
    TLogHeld() = default;
    TLogHeld(const TLogHeld&) = delete;
    TLogHeld& operator=(const TLogHeld&) = delete;
    // Whatever was not written yet is written now.
    ~TLogHeld() { WriteAll(); }

    // Writes the kept entries in the order they came, to gLogFile (failure
    // entries also echoed, as WriteErrorLog does), and forgets them.
    void WriteAll() noexcept;
    // Keeps an entry of the holding thread, with the moment it is made.
    void Keep(TLogEntry&& entry, bool reportsFailure);

private:
    struct Kept {
        TLogEntry Entry;
        bool ReportsFailure = false;
        double Moment = 0;
    };
    std::vector<Kept> kept_;
};

// While it lives, the entries this thread writes through WriteLog and
// WriteErrorLog go to `held` instead of the log.
class TLogHold {
public:
    explicit TLogHold(TLogHeld& held);
    ~TLogHold();
    TLogHold(const TLogHold&) = delete;
    TLogHold& operator=(const TLogHold&) = delete;

private:
    TLogHeld* outer_;
};

// While it lives, the text of each failure entry this thread makes
// (WriteErrorLog, kept aside or written) is also added to `into`, as the
// log file shows it, entries separated by "; ", up to kMostCaughtBytes in
// all (cut between characters). Those who report an operation's outcome
// elsewhere (the console's live list) say with it why it failed.
class TLogFailureCatch {
public:
    static constexpr std::size_t kMostCaughtBytes = 1024;
    explicit TLogFailureCatch(std::string& into);
    ~TLogFailureCatch();
    TLogFailureCatch(const TLogFailureCatch&) = delete;
    TLogFailureCatch& operator=(const TLogFailureCatch&) = delete;

private:
    std::string* outer_;
};

// Switches the error echo on, to the descriptor `fd` (standard error in the
// program), or off with -1 (the default). Set at start-up, before the first
// entry; safe from any thread.
void SetErrorEcho(int fd);

// [SysOption] LogMinFreeMB of an Option.ini: the minimum free space for
// SetMinFreeSpace (nullopt: the default), and a warning (UTF-8, without
// "warning: ") when the value is there but not a whole number of MiB from 0 to
// 1048576; the default is used then.
struct TLogSpaceSetting {
    std::optional<std::uint64_t> MinFreeBytes;
    std::string Warning;
};
TLogSpaceSetting ReadLogSpaceSetting(const std::string& optionFileName);

// Program text (GBK) as one line of UTF-8: CR, LF and other control
// characters shown as \r, \n, \xNN.
std::string OneLineUtf8(std::string_view gbk);

// The line the echo writes for an entry (program text, GBK): UTF-8, control
// characters escaped, ending in LF. `why`, when not empty,
// tells why the log file could not take the entry.
std::string ErrorEchoLine(std::string_view text, const std::string& logFileName,
                          const std::string& why);
