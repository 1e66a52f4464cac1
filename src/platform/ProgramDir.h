#pragma once
// The folder of the running program, where Option.ini, Client.mdb, the logs
// and the encoder library lie.

#include <string>

// The folder of the running executable, ending in "/".
std::string ProgramDir();

// Tests point the program's folder elsewhere; an empty text restores it.
void SetProgramDirForTesting(const std::string& dir);
