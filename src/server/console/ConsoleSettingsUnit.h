#pragma once
// The console's settings, [WebConsole] in Option.ini, read at start-up:
//
//   Enabled         1 (default) starts the console, 0 leaves its port closed
//   Port            its HTTPS port; default [SysOption] DoorlockPortNo + 1000
//   AllowedClients  who may reach it at all; the syntax and fail-closed rules
//                   of [SysOption] AllowedClients (empty: everyone)
//   CertFile        the certificate (PEM); with KeyFile. Both empty: the
//   KeyFile         certificate made at the first start in the data folder
//   SessionMinutes  a session's idle time-out, 1-1440 (default 15)
//   MetricsClients  who may read /metrics without login (default 127.0.0.1, ::1)
//
// A wrong-looking value is named at start-up and by --check (Warnings), and
// so is a console key (KeyFile, or console-key.pem in the data folder) that
// any account may read.

#include "platform/ClientAddress.h"

#include <cstdint>
#include <string>
#include <vector>

namespace profile {
class Profile;
}

struct TConsoleSettings {
    bool Enabled = true;
    std::int32_t Port = 9886;
    TAllowedClients AllowedClients;
    std::string AllowedClientsText; // as the setting says it, "" for everyone
    std::string CertFile;           // full paths; "" when not named
    std::string KeyFile;
    std::int32_t SessionMinutes = 15;
    TAllowedClients MetricsClients;
    // Program text (GBK), one line each, without "warning: ".
    std::vector<std::string> Warnings;

    // `dir`: the data folder, ending in "/" (relative file names are taken
    // there); `doorlockPortNo`: [SysOption] DoorlockPortNo as loaded.
    void Read(const profile::Profile& file, const std::string& dir, std::int32_t doorlockPortNo);
    void Load(const std::string& optionFileName, const std::string& dir,
              std::int32_t doorlockPortNo);
};

// The default certificate and key the console makes in the data folder.
inline constexpr const char* kConsoleCertName = "console-cert.pem";
inline constexpr const char* kConsoleKeyName = "console-key.pem";
