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
// Threads: WriteLog may be called from any thread at any time. Entries from
// this process are written one after the other, never dropped and never
// mixed. The file is opened, locked, appended and closed for each entry, so
// a writer in another process that holds the file makes an entry wait a
// short, bounded time and then be dropped. No failure reaches the caller.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class TLogFile {
public:
    explicit TLogFile(std::string logFileName);

    // Appends one entry; never fails towards its caller.
    void WriteLog(std::string_view text);

    // An entry that reports a failure: written like WriteLog and, while the
    // error echo is on, also echoed (see SetErrorEcho).
    void WriteErrorLog(std::string_view text);

    const std::string& LogFileName() const { return logFileName_; }

    // The log file name for a program folder ("/" at its end) and a date:
    // dir + "yyyymmdd" + ".LOG".
    static std::string MakeLogFileName(const std::string& dir, double date);

private:
    // Appends the entry; false, with the reason in `why`, when the file
    // could not take it.
    bool Append(std::string_view text, std::string& why);
    // Appends the entry and echoes it when it is a failure or was not taken.
    void Write(std::string_view text, bool reportsFailure);

    // "yyyy-mm-dd hh:nn:ss " of `now`; the caller holds mutex_.
    const std::string& TimeStamp(double now);

    const std::string logFileName_;
    std::mutex mutex_;
    // Kept between entries, under mutex_: the time stamp of the last second
    // written, and the buffer in which an entry is put together.
    std::int64_t stampSecond_ = -1;
    std::string stamp_;
    std::string entry_;
};

// Created in start-up step 2, released in shutdown step 5.
extern std::unique_ptr<TLogFile> gLogFile;

// WriteLog on gLogFile; does nothing while there is no log (before start-up,
// after shutdown, in tests that make none).
void WriteLog(std::string_view text);

// An entry that reports a failure (a store error, an encoder error code, a
// card written but not recorded, a refused client): written like WriteLog,
// and echoed while the error echo is on, also when there is no log.
// Every failure entry goes through here, so that an administrator who
// reads only the service journal sees it too.
void WriteErrorLog(std::string_view text);

// Switches the error echo on, to the descriptor `fd` (standard error in the
// program), or off with -1 (the default). Set at start-up, before the first
// entry; safe from any thread.
void SetErrorEcho(int fd);

// Program text (GBK) as one line of UTF-8: CR, LF and other control
// characters shown as \r, \n, \xNN.
std::string OneLineUtf8(std::string_view gbk);

// The line the echo writes for an entry (program text, GBK): UTF-8, control
// characters escaped, ending in LF. `why`, when not empty, tells why the log
// file could not take the entry.
std::string ErrorEchoLine(std::string_view text, const std::string& logFileName,
                          const std::string& why);
