#include "admin/SysOptionUnit.h"

#include "platform/Exceptions.h"
#include "platform/InstallationDefaults.h"
#include "platform/ProfileFile.h"

#include <algorithm>
#include <optional>
#include <sodium.h>
#include <string_view>
#include <utility>

std::unique_ptr<TSysOption> gSysOption;

namespace {

constexpr const char* kSysSection = "SysOption";
constexpr const char* kLockSection = "DoorlockOption";

// [SysOption] CardWaitTimeout: its default and range, in seconds.
constexpr std::int32_t kDefaultCardWait = 20;
constexpr std::pair<std::int32_t, std::int32_t> kCardWaitRange{1, 600};

// Argon2id at OWASP's minimum: 19 MiB of memory and 2 passes.
constexpr unsigned long long kHashOpsLimit = 2;
constexpr size_t kHashMemLimit = 19u * 1024u * 1024u;

// The administrator password when neither Option.ini nor the installation
// defaults give one: it looks like a hash and verifies against no entry, so
// a broken installation locks the administrator out instead of letting
// anybody in.
constexpr const char* kNoPassword = "$argon2id$no-installation-default";

void InitSodium() {
    static const bool ready = sodium_init() >= 0; // thread-safe once
    if (!ready) {
        throw Exception("the cryptography library cannot start");
    }
}

// A stored value in the form of the library's password hashes; anything else
// is a plain password.
bool IsPasswordHash(std::string_view value) {
    return value.starts_with(crypto_pwhash_argon2id_STRPREFIX) ||
           value.starts_with(crypto_pwhash_argon2i_STRPREFIX);
}

std::string HashPassword(const std::string& plain) {
    InitSodium();
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(hash, plain.data(), plain.size(), kHashOpsLimit, kHashMemLimit,
                              crypto_pwhash_ALG_ARGON2ID13) != 0) {
        throw Exception("not enough memory to hash the password");
    }
    return std::string(hash);
}

// Writes the nine keys in their order; the first that fails raises, the keys
// before it stay written.
void WriteKeys(const TSysOption& o, const std::string& storedPassword) {
    const std::string& FileName = o.FileName;
    profile::WriteString(FileName, kSysSection, "Password", storedPassword);
    profile::WriteInteger(FileName, kSysSection, "DoorlockPortNo", o.DoorlockPortNo);
    profile::WriteInteger(FileName, kSysSection, "PolicePortNo", o.PolicePortNo);
    profile::WriteInteger(FileName, kSysSection, "MemberPortNo", o.MemberPortNo);
    profile::WriteInteger(FileName, kSysSection, "ScanPortNo", o.ScanPortNo);
    profile::WriteInteger(FileName, kLockSection, "DelayMinutes", o.DelayMinutes);
    profile::WriteInteger(FileName, kLockSection, "DelayMinutes2", o.DelayMinutes2);
    profile::WriteBool(FileName, kLockSection, "UseNativeDoorlockDb", o.UseNativeDoorlockDb);
    profile::WriteBool(FileName, kLockSection, "SaveDoorlockRecord", o.SaveDoorlockRecord);
}

} // namespace

TSysOption::TSysOption(std::string fileName) : FileName(std::move(fileName)) {}

void TSysOption::Load() {
    // The file is read once; each key is then found in what it held.
    const profile::Profile file = profile::Profile::Read(FileName);
    // The installation default is read only when the key is missing; a value
    // is taken as it stands, hash or plain, so loading costs no hashing.
    std::optional<std::string> password = file.Value(kSysSection, "Password");
    if (!password) {
        password = DefaultAdminPassword();
    }
    Password = password ? std::move(*password) : std::string(kNoPassword);
    DoorlockPortNo = file.Integer(kSysSection, "DoorlockPortNo", 8886);
    PolicePortNo = file.Integer(kSysSection, "PolicePortNo", 8885);
    MemberPortNo = file.Integer(kSysSection, "MemberPortNo", 8883);
    ScanPortNo = file.Integer(kSysSection, "ScanPortNo", 8881);
    DelayMinutes = file.Integer(kLockSection, "DelayMinutes", 0);
    DelayMinutes2 = file.Integer(kLockSection, "DelayMinutes2", 0);
    UseNativeDoorlockDb = file.Bool(kLockSection, "UseNativeDoorlockDb", false);
    SaveDoorlockRecord = file.Bool(kLockSection, "SaveDoorlockRecord", false);
    AllowedClients = file.Value(kSysSection, "AllowedClients").value_or("");
    AllowedClientsRepeated.clear();
    const auto allowedLines = file.All(kSysSection, "AllowedClients");
    for (std::size_t i = 1; i < allowedLines.size(); ++i) {
        AllowedClientsRepeated.push_back(allowedLines[i].value_or(""));
    }
    MaxClientConnections = file.Integer(kSysSection, "MaxClientConnections", 64);
    if (MaxClientConnections < 1) {
        MaxClientConnections = 64;
    }
    MaxConnections = std::max(file.Integer(kSysSection, "MaxConnections", 0), 0);
    CardWaitTimeout = std::clamp(file.Integer(kSysSection, "CardWaitTimeout", kDefaultCardWait),
                                 kCardWaitRange.first, kCardWaitRange.second);
}

void TSysOption::Save() {
    // A plain password (hand-written file, the earlier program's file, or a
    // field set directly) is stored as a hash. The field takes the hash only
    // once every key is written, so a failed save leaves every field as it was.
    const std::string stored = IsPasswordHash(Password) ? Password : HashPassword(Password);
    WriteKeys(*this, stored);
    Password = stored;
}

bool StoredPasswordMatches(const std::string& stored, const std::string& entry) {
    if (IsPasswordHash(stored)) {
        InitSodium();
        return crypto_pwhash_str_verify(stored.c_str(), entry.data(), entry.size()) == 0;
    }
    // A plain password: only its length shows through the time taken.
    return entry.size() == stored.size() &&
           sodium_memcmp(entry.data(), stored.data(), entry.size()) == 0;
}

bool IsStoredPasswordHash(const std::string& value) {
    return IsPasswordHash(value);
}

bool TSysOption::PasswordMatches(const std::string& entry) const {
    return StoredPasswordMatches(Password, entry);
}

void TSysOption::ChangePassword(const std::string& newPassword) {
    const std::optional<std::string> before = profile::ReadValue(FileName, kSysSection, "Password");
    const std::string stored = HashPassword(newPassword);
    try {
        WriteKeys(*this, stored);
    } catch (...) {
        // The new password may be in the file already when a later key
        // failed: put back what the file held, so that the password is the
        // old one in memory and in the file alike.
        try {
            if (profile::ReadValue(FileName, kSysSection, "Password") != before) {
                if (before) {
                    profile::WriteString(FileName, kSysSection, "Password", *before);
                } else {
                    profile::DeleteKey(FileName, kSysSection, "Password");
                }
            }
        } catch (...) {
            // The file refuses writes altogether; the first error tells why.
        }
        throw;
    }
    Password = stored;
}
