#include "platform/ProgramDir.h"

#include <mutex>
#include <unistd.h>

namespace {

std::mutex overrideMutex;
std::string overrideDir;
std::string dataDir;

std::string WithSlash(const std::string& dir) {
    return dir.empty() || dir.back() == '/' ? dir : dir + "/";
}

std::string ExecutableDir() {
    std::string path(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) {
        return "./";
    }
    path.resize(static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1);
}

} // namespace

std::string ProgramDir() {
    {
        std::lock_guard lock(overrideMutex);
        if (!overrideDir.empty()) {
            return overrideDir;
        }
    }
    static const std::string dir = ExecutableDir();
    return dir;
}

void SetProgramDirForTesting(const std::string& dir) {
    std::lock_guard lock(overrideMutex);
    overrideDir = WithSlash(dir);
}

std::string DataDir() {
    {
        std::lock_guard lock(overrideMutex);
        if (!dataDir.empty()) {
            return dataDir;
        }
    }
    return ProgramDir();
}

void SetDataDir(const std::string& dir) {
    std::lock_guard lock(overrideMutex);
    dataDir = WithSlash(dir);
}
