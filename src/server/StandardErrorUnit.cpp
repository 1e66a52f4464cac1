#include "server/StandardErrorUnit.h"

#include "platform/CodePage.h"
#include "platform/SecretText.h"

#include <cstdio>

void WriteStandardError(const std::string& gbk) {
    const std::string line = GbkToUtf8(HideSecrets(gbk)) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}
