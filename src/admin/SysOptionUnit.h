#pragma once
// The system options: [SysOption] and four keys of [DoorlockOption] in
// Option.ini, loaded once at start-up.
//
// Threads: Load and Save run on the main thread. Request workers read
// DelayMinutes, DelayMinutes2, UseNativeDoorlockDb, SaveDoorlockRecord and
// CardWaitTimeout, which never change after Load. Password is read and
// replaced on the main thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TSysOption {
public:
    explicit TSysOption(std::string fileName);

    void Load();
    // Raises EIniFileError (naming the file) at the first key that cannot be
    // written; the keys before it stay written, the fields are unchanged.
    void Save();

    // Does this entry (already trimmed by the caller) match the administrator
    // password? Exact and case-sensitive; a stored hash is verified, a plain
    // stored value is compared in constant time.
    bool PasswordMatches(const std::string& entry) const;
    // Makes `newPassword` the administrator password and saves every option.
    // When the save fails, the password stays as it was, in memory and in the
    // file, and the error is raised.
    void ChangePassword(const std::string& newPassword);

    std::int32_t DoorlockPortNo = 8886;
    bool UseNativeDoorlockDb = false;
    bool SaveDoorlockRecord = false;
    std::int32_t PolicePortNo = 8885;
    std::int32_t MemberPortNo = 8883;
    std::int32_t ScanPortNo = 8881;
    const std::string FileName;
    // As the file holds it: a password hash, or a plain password.
    std::string Password;
    std::int32_t DelayMinutes = 0;
    std::int32_t DelayMinutes2 = 0;
    // [SysOption] keys the listener reads at its start; no dialog writes
    // them and Save leaves them as the file holds them. AllowedClients: the
    // addresses and networks that may connect (empty: every address).
    // MaxClientConnections: connections open at once from one address
    // (a value below 1 reads as the default).
    std::string AllowedClients;
    // Later lines of AllowedClients in [SysOption], which a look-up never
    // reads: the listener requires an address to be allowed by them too,
    // and says so at start-up.
    std::vector<std::string> AllowedClientsRepeated;
    std::int32_t MaxClientConnections = 64;
    // MaxConnections: connections open at once in all; 0 (the key missing,
    // or a value below 1) takes the listener's default for the open-files
    // limit. CardWaitTimeout: seconds a card operation may wait for the
    // encoder, 1-600 (a value outside is taken to the nearer end).
    std::int32_t MaxConnections = 0;
    std::int32_t CardWaitTimeout = 20;
};

extern std::unique_ptr<TSysOption> gSysOption;

// Does `entry` match a password as a settings file holds it (a hash, or a
// plain password)? The rule of TSysOption::PasswordMatches.
bool StoredPasswordMatches(const std::string& stored, const std::string& entry);
// A value in the form of the password hashes this program writes.
bool IsStoredPasswordHash(const std::string& value);
