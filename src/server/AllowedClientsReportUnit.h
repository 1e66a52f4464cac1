#pragma once
// Who may connect, as the start-up says it: the addresses every line of
// [SysOption] AllowedClients allows together, the warnings about the
// setting, and the line that names who may connect. Used by the main window
// when it starts the listener and by the settings check (--check).

#include "platform/ClientAddress.h"

#include <string>
#include <vector>

struct TAllowedClientsReport {
    // An address must be allowed by every line of the setting.
    TAllowedClients Allowed;
    // Program text (GBK), one line each, in this order: the setting given
    // on more than one line, each malformed entry, a list that allows
    // nobody. Each begins "警告：".
    std::vector<std::string> Warnings;
    // Program text: every address may connect (with the hint how to
    // restrict it), or the lines that do restrict it. Said after the
    // warnings.
    std::string Summary;
};

// `first`: the setting as a look-up reads it; `repeated`: its later lines,
// which must allow an address as well (a mistake in the file never opens the
// port to more addresses than one line allows).
TAllowedClientsReport ReportAllowedClients(const std::string& first,
                                           const std::vector<std::string>& repeated);
