// The encoder simulator's dealings with the system on Windows (btlock73L.dll):
// the folder of the program that loaded the DLL, files opened through the
// wide-character API without following reparse points, created exclusively
// (CREATE_NEW) with an access list for the current user alone, LockFileEx
// locks, and the card replaced by a temporary file and MoveFileExW. There
// are no change notices here: the simulator looks at the files' stamps.
//
// Under wine, which shows a Unix symbolic link as the file it leads to, a
// file whose resolved path is not its own name in the folder is refused as
// well, so the DLL never reads or writes through a link there either.

#include "Bt73SimPlatform.h"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>
#include <windows.h>

namespace bt73sim {

// ---- The folder of the running program ----

const Path& ProgramFolder() {
    static const std::wstring folder = [] {
        std::wstring path(MAX_PATH, L'\0');
        for (;;) {
            const DWORD n =
                GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
            if (n == 0) {
                return std::wstring(L".\\");
            }
            if (n < path.size()) {
                path.resize(n);
                break;
            }
            if (path.size() >= 32768) {
                return std::wstring(L".\\"); // no Windows path is longer
            }
            path.resize(path.size() * 2); // cut short: try a larger buffer
        }
        const std::size_t slash = path.find_last_of(L"\\/");
        return slash == std::wstring::npos ? std::wstring(L".\\") : path.substr(0, slash + 1);
    }();
    return folder;
}

Path ProgramFile(std::string_view name) {
    Path path = ProgramFolder();
    for (const char c : name) {
        path.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    return path;
}

// ---- Plain files ----

namespace {

HANDLE AsHandle(void* handle) {
    return handle == nullptr ? INVALID_HANDLE_VALUE : static_cast<HANDLE>(handle);
}

DWORD Rights(Access access) {
    // Every handle may read the attributes: the plain-file check needs them.
    switch (access) {
    case Access::kRead:
        return GENERIC_READ;
    case Access::kWrite:
        return GENERIC_WRITE | FILE_READ_ATTRIBUTES;
    case Access::kReadWrite:
        return GENERIC_READ | GENERIC_WRITE;
    case Access::kAppend:
        // Without FILE_WRITE_DATA every write goes to the end of the file.
        return FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    }
    return GENERIC_READ;
}

// Others may read, write, rename and remove the files while they are open,
// as on Linux; the card is replaced while a reader may hold it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A reparse point (a symbolic link, a junction) is opened itself, not
// followed, and then refused as no plain file.
constexpr DWORD kOpenFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;

// The path the system resolved for an open file or folder; empty when it
// cannot tell.
std::wstring FinalPath(HANDLE handle) {
    std::wstring path(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD n = GetFinalPathNameByHandleW(
            handle, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
        if (n == 0) {
            return std::wstring();
        }
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(n + 1); // too small: n is the size needed
    }
    return std::wstring();
}

bool SameText(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// True when the open file is the one `path` names, not one a link led to.
// On Windows a link is a reparse point, which the open does not follow; but
// under wine a Unix symbolic link is followed like a plain name, and only
// the file's resolved path tells: it must be the resolved folder with the
// file's own name.
bool NamedAsOpened(HANDLE file, const Path& path) {
    const std::wstring resolved = FinalPath(file);
    const std::size_t slash = path.find_last_of(L"\\/");
    const std::size_t resolvedSlash = resolved.find_last_of(L'\\');
    if (resolved.empty() || slash == Path::npos || resolvedSlash == std::wstring::npos) {
        return true; // nothing to compare: the reparse point check stands alone
    }
    const std::wstring_view name = std::wstring_view(path).substr(slash + 1);
    if (!SameText(std::wstring_view(resolved).substr(resolvedSlash + 1), name)) {
        return false;
    }
    const HANDLE folder =
        CreateFileW(path.substr(0, slash + 1).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        return false;
    }
    std::wstring resolvedFolder = FinalPath(folder);
    CloseHandle(folder);
    while (!resolvedFolder.empty() && resolvedFolder.back() == L'\\') {
        resolvedFolder.pop_back(); // a drive's root ends in one
    }
    return SameText(std::wstring_view(resolved).substr(0, resolvedSlash), resolvedFolder);
}

bool IsPlainFile(HANDLE handle, const Path& path, bool onlyName) {
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
           (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                     FILE_ATTRIBUTE_DEVICE)) == 0 &&
           (!onlyName || info.nNumberOfLinks == 1) && NamedAsOpened(handle, path);
}

// The access list of a new file: the user the program runs as, alone, not
// inherited from the folder (what 0600 is on Linux). Null, and so the
// folder's inherited access, when the user cannot be told.
class OwnerOnly {
public:
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return;
        }
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        const bool known =
            size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
        CloseHandle(token);
        if (!known) {
            return;
        }
        const PSID sid = reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid;
        acl_.resize((sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid) + 3) / 4);
        auto* acl = reinterpret_cast<PACL>(acl_.data());
        const DWORD aclSize = static_cast<DWORD>(acl_.size() * sizeof(DWORD));
        if (InitializeAcl(acl, aclSize, ACL_REVISION) &&
            AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) &&
            InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
            SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
            SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            attributes_.nLength = sizeof attributes_;
            attributes_.lpSecurityDescriptor = &descriptor_;
            attributes_.bInheritHandle = FALSE;
            ready_ = true;
        }
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    SECURITY_ATTRIBUTES* Attributes() { return ready_ ? &attributes_ : nullptr; }

private:
    std::vector<unsigned char> user_;
    std::vector<DWORD> acl_; // DWORD-aligned, as an ACL must be
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    bool ready_ = false;
};

SECURITY_ATTRIBUTES* NewFileAttributes() {
    static OwnerOnly ownerOnly;
    return ownerOnly.Attributes();
}

// Creates a new file exclusively; INVALID_HANDLE_VALUE with the error in
// GetLastError() when it cannot.
HANDLE CreateNew(const Path& path, DWORD rights) {
    return CreateFileW(path.c_str(), rights, kShareAll, NewFileAttributes(), CREATE_NEW, kOpenFlags,
                       nullptr);
}

bool WriteAllTo(HANDLE handle, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk =
            bytes.size() > 0x10000000u ? 0x10000000u : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

std::int64_t UnixSeconds(const FILETIME& time, std::int64_t* nanoseconds) {
    // 100-nanosecond ticks since 1601-01-01 00:00 UTC.
    constexpr std::int64_t kTicksTo1970 = 116444736000000000LL;
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                  time.dwLowDateTime) -
        kTicksTo1970;
    std::int64_t seconds = ticks / 10000000;
    std::int64_t rest = ticks % 10000000;
    if (rest < 0) {
        --seconds;
        rest += 10000000;
    }
    if (nanoseconds != nullptr) {
        *nanoseconds = rest * 100;
    }
    return seconds;
}

} // namespace

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), locked_(std::exchange(other.locked_, false)),
      missing_(std::exchange(other.missing_, false)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, nullptr);
        locked_ = std::exchange(other.locked_, false);
        missing_ = std::exchange(other.missing_, false);
    }
    return *this;
}

File File::OpenPlain(const Path& path, Access access, bool onlyName) {
    File file;
    const HANDLE handle = CreateFileW(path.c_str(), Rights(access), kShareAll, nullptr,
                                      OPEN_EXISTING, kOpenFlags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        file.missing_ = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return file;
    }
    if (IsPlainFile(handle, path, onlyName)) {
        file.handle_ = handle;
    } else {
        CloseHandle(handle);
    }
    return file;
}

File File::OpenOrCreatePlain(const Path& path, Access access, bool onlyName) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        File file = OpenPlain(path, access, onlyName);
        if (file.IsOpen() || !file.Missing()) {
            return file;
        }
        const HANDLE made = CreateNew(path, Rights(access));
        if (made != INVALID_HANDLE_VALUE) {
            file.handle_ = made;
            file.missing_ = false;
            return file;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            return File();
        }
    }
    return File();
}

bool File::IsOpen() const {
    return handle_ != nullptr;
}

void File::Lock(bool exclusive) {
    if (handle_ == nullptr || locked_) {
        return;
    }
    OVERLAPPED whole{};
    locked_ = LockFileEx(AsHandle(handle_), exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, MAXDWORD,
                         MAXDWORD, &whole) != FALSE;
}

void File::Unlock() {
    if (handle_ != nullptr && locked_) {
        OVERLAPPED whole{};
        UnlockFileEx(AsHandle(handle_), 0, MAXDWORD, MAXDWORD, &whole);
        locked_ = false;
    }
}

std::string File::ReadRest() {
    std::string content;
    char buffer[4096];
    DWORD n = 0;
    while (handle_ != nullptr && ReadFile(AsHandle(handle_), buffer, sizeof buffer, &n, nullptr) &&
           n > 0) {
        content.append(buffer, n);
    }
    return content;
}

std::string File::ReadFromStart(std::size_t most) {
    std::string content(most, '\0');
    OVERLAPPED start{}; // offset 0
    DWORD n = 0;
    if (handle_ == nullptr ||
        !ReadFile(AsHandle(handle_), content.data(), static_cast<DWORD>(most), &n, &start)) {
        n = 0;
    }
    content.resize(n);
    return content;
}

bool File::WriteAll(std::string_view bytes) {
    return handle_ != nullptr && WriteAllTo(AsHandle(handle_), bytes);
}

bool File::WriteFromStart(std::string_view bytes, bool cut) {
    LARGE_INTEGER start{};
    return handle_ != nullptr && SetFilePointerEx(AsHandle(handle_), start, nullptr, FILE_BEGIN) &&
           WriteAllTo(AsHandle(handle_), bytes) && (!cut || SetEndOfFile(AsHandle(handle_)));
}

bool File::StillNamed() const {
    FILE_STANDARD_INFO info{};
    return handle_ != nullptr &&
           GetFileInformationByHandleEx(AsHandle(handle_), FileStandardInfo, &info, sizeof info) &&
           !info.DeletePending && info.NumberOfLinks != 0;
}

void File::Close() {
    if (handle_ == nullptr) {
        return;
    }
    Unlock();
    CloseHandle(AsHandle(handle_));
    handle_ = nullptr;
}

// Replaced whole, as before: readers here look at the card file's stamp, and
// a new identity with every write tells them of a write by another copy of
// the DLL even within one tick of the file clock.
bool WriteCardFile(const Path& path, std::string_view content) {
    // A card file that cannot be written (read-only), a link, a file with
    // another name as well, or anything else in its place, is not replaced
    // either.
    if (File existing = File::OpenPlain(path, Access::kWrite, true);
        !existing.IsOpen() && !existing.Missing()) {
        return false;
    }
    // A name of its own, created exclusively: nothing planted under a name
    // known beforehand can be written through. The name mixes the process,
    // the clock and a count; a name taken already is passed over.
    static std::uint64_t count = 0;
    LARGE_INTEGER clock{};
    QueryPerformanceCounter(&clock);
    std::uint64_t mix = (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) ^
                        static_cast<std::uint64_t>(clock.QuadPart);
    Path temporary;
    HANDLE handle = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
        // splitmix64: each attempt another name of twelve hex digits.
        std::uint64_t z = (mix += 0x9E3779B97F4A7C15ULL + ++count);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        temporary = path + L'.';
        for (int digit = 0; digit < 12; ++digit) {
            temporary.push_back(L"0123456789abcdef"[(z >> (4 * digit)) & 0xFu]);
        }
        handle = CreateNew(temporary, GENERIC_WRITE);
        if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
            return false;
        }
    }
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool written = WriteAllTo(handle, content);
    const bool closed = CloseHandle(handle) != FALSE;
    if (!written || !closed ||
        !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}

// ---- Stamps and time ----

// Identity (volume and file index), size and last write; the file is opened
// for its attributes only, a reparse point as itself.
Stamp StampOf(const Path& path) {
    Stamp stamp;
    const HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                      OPEN_EXISTING, kOpenFlags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return stamp;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle, &info)) {
        stamp.exists = true;
        stamp.device = info.dwVolumeSerialNumber;
        stamp.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        stamp.size = static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
        stamp.modifiedSeconds = UnixSeconds(info.ftLastWriteTime, &stamp.modifiedNanoseconds);
    }
    CloseHandle(handle);
    return stamp;
}

bool IsSettled(const Stamp& stamp) {
    if (!stamp.exists) {
        return true;
    }
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return stamp.modifiedSeconds + 2 < UnixSeconds(now, nullptr);
}

std::tm LocalNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_s(&local, &now);
    return local;
}

// ---- No change notices ----

FileWatch::FileWatch(const Path&, Path, Path) {}

void FileWatch::Poll() {}

void FileWatch::Renew(Which file) {
    changed_ &= ~static_cast<unsigned>(file);
}

void FileWatch::Take(int, std::uint32_t, std::string_view) {}

void FileWatch::Disable() {
    fd_ = -1;
    changed_ = kAll;
    renamed_ = kAll;
}

} // namespace bt73sim
