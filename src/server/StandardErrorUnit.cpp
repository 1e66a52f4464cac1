/*
 * Writes GBK program text to standard error as one UTF-8 line, flushed at once.
 */
#include "server/StandardErrorUnit.h"

#include "platform/CodePage.h"
#include "platform/LogFileUnit.h"

#include <cstdio>

void WriteStandardError(const std::string& gbk) {
    const std::string line = OneLineUtf8(gbk) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}
