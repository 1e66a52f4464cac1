#pragma once
// The database password written in the record store's connection text, and
// its hiding in a message that may quote that text. libpq quotes a
// connection text it cannot parse, password and all; the PostgreSQL store
// hides the passwords of its own connection text in such messages
// (PgRecordStoreUnit). Nothing else is hidden anywhere: a log entry, a room
// number or a date that happens to hold the password's characters is
// written as it is.
//
// The texts are compared as bytes, in whatever code the connection text is
// (the message quotes it as given).
//
// Threads: no state; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

// The passwords a connection text may hold, as written and percent-decoded,
// read without libpq so that a text libpq cannot parse is read too:
//   - a URI's user information, "postgresql://user:PASS@host/db" (read both
//     as libpq reads it, up to the first "@" or "/", and up to the last "@",
//     so that a password holding "/", "?" or "@" is found whole);
//   - a URI's parameter whose name percent-decodes to "password"
//     ("?pass%77ord=PASS"), up to "&" or "#";
//   - "password=PASS" wherever it stands: a URI's parameter (up to "&", "#"
//     or a blank) or a key=value item, blanks around "=" allowed, the value
//     quoted ('it\'s', both as written between the quotes and unescaped) or
//     not (up to a blank).
// Empty texts are left out; the same text is given once.
std::vector<std::string> ConnectionSecrets(std::string_view connection);

// The text with every occurrence of each of `secrets` replaced by "***";
// where two overlap, the one that begins first, and of two that begin at one
// place the longer, is hidden. Empty secrets are ignored.
std::string HideSecrets(std::string_view text, std::vector<std::string> secrets);
