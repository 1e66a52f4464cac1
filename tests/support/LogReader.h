#pragma once
// Reads the operation log back as its entries' texts, without time stamps.

#include <string>
#include <vector>

// The texts of the entries in a log file (GBK), in order. An entry begins
// with "yyyy-mm-dd hh:nn:ss " and ends with CR LF; a text may hold line
// breaks of its own.
std::vector<std::string> ReadLogEntries(const std::string& logFileName);

// True when every entry in the file has the time stamp form.
bool LogIsWellFormed(const std::string& logFileName);
