#pragma once
// The server's lines for the administrator starting it: one line of program
// text (GBK) at a time on standard error, as UTF-8, with every registered
// secret shown as *** (platform/SecretText.h). The service program writes
// every line of the main window's memo here; the window program writes the
// lines that only standard error carries (the port, who may connect).
//
// Threads: any; each line goes out in one write.

#include <string>

void WriteStandardError(const std::string& gbk);
