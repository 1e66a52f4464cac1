#pragma once
// The lock options: six keys of [DoorlockOption] in Option.ini, read once at
// the program's start and handed to the encoder library at every call.
//
// Threads: the option dialog replaces values on the GUI thread while card
// operations on other threads read them. Both go through the lock:
// Snapshot() gives the driver a consistent copy of all six values, Assign()
// replaces them at once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct TOptionValues {
    std::string PortName = "COM1";
    std::string Password; // the installation's default lock-system password when absent
    std::string LockTypeName = "IC";
    std::int32_t SectorNo = 0;
    std::uint32_t ClientID = 0;
    std::string PubDoor = "00000000";

    // "COM1".."COM6" give 1..6, anything else 0; exact comparison.
    int GetPortNo() const;
    // "RW-21" 1, "RW-33" 2, "RW-26D" 3, "RW-41" 4, "RW-Z49A" 5, anything else 0.
    int GetLockTypeNo() const;
};

class TOption {
public:
    explicit TOption(std::string fileName);

    void Load();
    // Raises EIniFileError at the first key that cannot be written.
    void Save();

    TOptionValues Snapshot() const;
    void Assign(const TOptionValues& values);
    // An administrator's change (the option dialog; any other front end
    // saves through it too): the values are in effect at once, for this
    // process's next card operation, and saved to the file. A program reads
    // the file only at its start, so another one on the same data folder (the
    // service) keeps the values it read until it is restarted. When the save
    // fails, the values in effect stay as they were and EIniFileError is
    // raised (keys written before the failing one stay written).
    void Change(const TOptionValues& values);

    const std::string FileName;

private:
    mutable std::mutex mutex_;
    TOptionValues values_;
};

extern std::unique_ptr<TOption> gOption;
