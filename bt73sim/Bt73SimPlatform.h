#pragma once
// What the encoder simulator needs of the system, so that the same simulator
// (Bt73Sim.cpp) builds as libbtlock73L.so on Linux (Bt73SimPosix.cpp) and as
// btlock73L.dll on Windows (Bt73SimWindows.cpp): the folder of the program,
// its plain files opened without following links, the card file written
// whole, file stamps, change notices, and the local time.
//
// Paths are the system's own: bytes on Linux, UTF-16 on Windows, so that a
// folder of any name works. The simulator's file names themselves are ASCII.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace bt73sim {

#if defined(_WIN32)
using Path = std::wstring;
#else
using Path = std::string;
#endif

// The path of the file `name` in the folder of the running program (on
// Windows, the program that loaded the DLL).
Path ProgramFile(std::string_view name);

// The folder itself, ending in its separator.
const Path& ProgramFolder();

enum class Access { kRead, kWrite, kReadWrite, kAppend };

// An open plain file of the simulator; closing it lets go of its lock.
class File {
public:
    File() = default;
    ~File() { Close(); }
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens an existing file without following a link (on Windows, a reparse
    // point) and without waiting on a FIFO. Fails when nothing is there
    // (Missing() is then true) and when the name is a link or anything else
    // that is not a plain file; with `onlyName`, also when the file has
    // another name as well (a hard link), since what is written in place
    // would change the file under that other name too.
    static File OpenPlain(const Path& path, Access access, bool onlyName = false);

    // Likewise, but a missing file is created exclusively, readable and
    // writable by its owner only.
    static File OpenOrCreatePlain(const Path& path, Access access, bool onlyName = false);

    bool IsOpen() const;
    // After a failed open: nothing was there under the name.
    bool Missing() const { return missing_; }

    // Waits for a lock on the whole file, shared or exclusive; a lock that
    // cannot be had is gone without (the caller goes on all the same).
    void Lock(bool exclusive);
    // Lets go of the lock and keeps the file open (closing lets go too).
    void Unlock();

    // From the current position to the end.
    std::string ReadRest();
    // Up to `most` bytes from the start.
    std::string ReadFromStart(std::size_t most);
    // At the current position (at the end for kAppend), all of it.
    bool WriteAll(std::string_view bytes);
    // From the start; with `cut`, the file then ends after them. False when
    // the bytes were not all written (the file is then not cut).
    bool WriteFromStart(std::string_view bytes, bool cut);

    // False once the file has no name any more (removed while open).
    bool StillNamed() const;

    void Close();

private:
#if defined(_WIN32)
    void* handle_ = nullptr; // HANDLE
    bool locked_ = false;
#else
    int fd_ = -1;
#endif
    bool missing_ = false;
};

// Puts `content` in the card file as a whole, so that a reader holding a
// shared lock (File::Lock) sees the old card or the new one, never half of
// one. The card is not forced to the disk: the file stands for the card in
// the encoder, which a power cut does not keep either. False when the file
// cannot be written, or a link, a file with another name as well, or
// anything but a plain file is in its place; the file is then left as it
// was (but see Linux below).
//
// Linux writes the file in place: opened (or created exclusively, 0600),
// locked exclusively, written from the start and cut to the content's length;
// a write that fails part way (a full disk) leaves a blank card. No rename
// over the old file, before which ext4 starts writing the new file's data
// out to the disk. The file keeps its identity, so its stamp changes only in
// size and last change.
//
// Windows replaces the file: the content goes to a temporary file of a name
// of its own, created exclusively, which is then moved over the card file.
// The file gets a new identity with every write.
bool WriteCardFile(const Path& path, std::string_view content);

// Whether WriteCardFile keeps the card file's identity (Linux, in place):
// a write by another copy of the library within one tick of the file clock
// and of the same size then leaves the stamp as it was.
#if defined(_WIN32)
inline constexpr bool kCardWrittenInPlace = false;
#else
inline constexpr bool kCardWrittenInPlace = true;
#endif

// What tells a file's change: identity, size and last change.
struct Stamp {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0; // since 1970-01-01 00:00 UTC
    std::int64_t modifiedNanoseconds = 0;

    bool operator==(const Stamp&) const = default;
};

Stamp StampOf(const Path& path);

// File times are coarse: a file changed again within the same tick keeps its
// stamp. A file changed in the last two seconds is therefore not settled.
bool IsSettled(const Stamp& stamp);

// The local time now.
std::tm LocalNow();

// Tells which of the simulator's files have changed since they were last
// read, from the system's change notices, where it has them (Linux
// inotify). Where there are none, or they stop, Active() is false and the
// caller looks at the files themselves.
class FileWatch {
public:
    enum Which : unsigned { kControl = 1, kCard = 2, kJournal = 4, kSerial = 8, kAll = 15 };

    FileWatch(const Path& folder, Path controlPath, Path cardPath);
    ~FileWatch() { Disable(); }
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    bool Active() const { return fd_ >= 0; }

    // Takes the notices that came since the last call.
    void Poll();

    bool Changed(Which file) const { return (changed_ & file) != 0; }
    void MarkChanged(Which file) { changed_ |= file; }

    // The file is about to be read (or opened) as it is now: its change is
    // taken, and the content of the control and card files is watched from
    // here on.
    void Renew(Which file);

private:
    void Take(int watch, std::uint32_t mask, std::string_view name);
    void Disable();

    int fd_ = -1;
    int folderWatch_ = -1;
    int watches_[2] = {-1, -1};
    Path paths_[2];
    unsigned changed_ = kAll;
    // Files whose name appeared, went or was replaced since their content
    // was last watched: the watch must be set on the file now named.
    unsigned renamed_ = kAll;
};

} // namespace bt73sim
