#include "driver/OptionUnit.h"

#include "platform/InstallationDefaults.h"
#include "platform/ProfileFile.h"

#include <optional>
#include <string_view>

std::unique_ptr<TOption> gOption;

namespace {

constexpr const char* kSection = "DoorlockOption";

int IndexOf(const std::string& name, std::initializer_list<std::string_view> names) {
    int number = 1;
    for (const std::string_view candidate : names) {
        if (name == candidate) {
            return number;
        }
        ++number;
    }
    return 0;
}

} // namespace

int TOptionValues::GetPortNo() const {
    return IndexOf(PortName, {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6"});
}

int TOptionValues::GetLockTypeNo() const {
    return IndexOf(LockTypeName, {"RW-21", "RW-33", "RW-26D", "RW-41", "RW-Z49A"});
}

TOption::TOption(std::string fileName) : FileName(std::move(fileName)) {}

void TOption::Load() {
    // The file is read once; each key is then found in what it held.
    const profile::Profile file = profile::Profile::Read(FileName);
    TOptionValues values;
    values.PortName = file.String(kSection, "PortName", "COM1");
    // The installation's default is read only when the key is missing.
    std::optional<std::string> password = file.Value(kSection, "Password");
    values.Password = password ? std::move(*password) : DefaultLockPassword();
    values.LockTypeName = file.String(kSection, "LockTypeName", "IC");
    values.SectorNo = file.Integer(kSection, "SectorNo", 0);
    // The 32 bits of the number read: -1 in the file is 4294967295.
    values.ClientID = static_cast<std::uint32_t>(file.Integer(kSection, "ClientID", 0));
    values.PubDoor = file.String(kSection, "PubDoor", "00000000");
    Assign(values);
}

void TOption::Save() {
    const TOptionValues values = Snapshot();
    profile::WriteString(FileName, kSection, "PortName", values.PortName);
    // The encoder library needs the lock system's password as text, so it is
    // stored as it is; the file is readable by its owner only.
    profile::WriteString(FileName, kSection, "Password", values.Password);
    profile::WriteString(FileName, kSection, "LockTypeName", values.LockTypeName);
    profile::WriteInteger(FileName, kSection, "SectorNo", values.SectorNo);
    // Written as the signed reading of its bits: 4294967295 is stored as -1.
    profile::WriteInteger(FileName, kSection, "ClientID",
                          static_cast<std::int32_t>(values.ClientID));
    profile::WriteString(FileName, kSection, "PubDoor", values.PubDoor);
}

void TOption::Change(const TOptionValues& values) {
    const TOptionValues previous = Snapshot();
    Assign(values);
    try {
        Save();
    } catch (...) {
        // The driver keeps the settings it had.
        Assign(previous);
        throw;
    }
}

TOptionValues TOption::Snapshot() const {
    std::lock_guard lock(mutex_);
    return values_;
}

void TOption::Assign(const TOptionValues& values) {
    std::lock_guard lock(mutex_);
    values_ = values;
}
