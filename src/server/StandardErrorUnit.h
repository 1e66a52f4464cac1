#pragma once
// The server's lines for the administrator starting it: one line of program
// text (GBK) at a time on standard error, as UTF-8, with control characters
// shown as the log shows them (\r, \n, \xNN: OneLineUtf8), so that no text
// of a setting, a path or a message puts a terminal sequence on an
// administrator's terminal or a line of its own in the journal. The service
// program writes every line of the main window's memo here; the window
// program writes the lines that only standard error carries (the port, who
// may connect).
//
// Threads: any; each line goes out in one write.

#include <string>

void WriteStandardError(const std::string& gbk);
