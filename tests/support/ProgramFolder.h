#pragma once
// Makes a temporary folder the program's folder for as long as this object
// lives, with the installation's Defaults.ini in it, as the build lays it out.

class TempDir;

class ScopedProgramFolder {
public:
    explicit ScopedProgramFolder(const TempDir& dir);
    ~ScopedProgramFolder();
    ScopedProgramFolder(const ScopedProgramFolder&) = delete;
    ScopedProgramFolder& operator=(const ScopedProgramFolder&) = delete;
};
