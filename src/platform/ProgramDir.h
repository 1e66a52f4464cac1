#pragma once
// The program's two folders: the folder of the running program, which holds
// the executables and the encoder libraries, and the data folder, which holds
// Option.ini, Defaults.ini, Client.mdb, the logs and the encoder simulator's
// files. They are the same folder unless the program was given another data
// folder (--folder DIR, or DOORLOCK_FOLDER).

#include <string>

// The folder of the running executable, ending in "/".
std::string ProgramDir();

// Tests point the program's folder elsewhere; an empty text restores it.
void SetProgramDirForTesting(const std::string& dir);

// The data folder, ending in "/": the one SetDataDir named, else ProgramDir().
std::string DataDir();

// Names the data folder ("/" is added when missing); an empty text makes the
// program's folder the data folder again. Set once at start-up, before
// anything reads the folder.
void SetDataDir(const std::string& dir);
