/*
 * Copies Defaults.ini into the given folder, replacing one already there, before switching the
 * program's folder, so a failed copy throws with the setting unchanged.
 */
#include "support/ProgramFolder.h"

#include "platform/ProgramDir.h"
#include "support/TempDir.h"

#include <filesystem>
#include <string>

ScopedProgramFolder::ScopedProgramFolder(const TempDir& dir) {
    std::filesystem::copy_file(std::string(DOORLOCK_SOURCE_DIR) + "/defaults/Defaults.ini",
                               dir.file("Defaults.ini"),
                               std::filesystem::copy_options::overwrite_existing);
    SetProgramDirForTesting(dir.dir());
}

ScopedProgramFolder::~ScopedProgramFolder() {
    SetProgramDirForTesting("");
}
