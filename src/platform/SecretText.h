#pragma once
// Texts no message may show: the database password written in the record
// store's connection text. They are registered once at start-up; the log's
// writer, the error echo and the copy tool pass every message through
// HideSecrets, which puts "***" in place of each of them, so that a message
// quoting the connection text (libpq's own errors for a text it cannot
// parse do) shows no password.
//
// The texts are compared as bytes, in whatever code the caller registered
// them: the program registers its GBK setting and hides in GBK messages, the
// copy tool registers its UTF-8 argument and hides in its UTF-8 output.
//
// Threads: safe from any thread; registering is meant for start-up.

#include <string>
#include <string_view>
#include <vector>

// The passwords a connection text may hold, as written and percent-decoded,
// read without libpq so that a text libpq cannot parse is read too:
//   - a URI's user information, "postgresql://user:PASS@host/db" (read both
//     as libpq reads it, up to the first "@" or "/", and up to the last "@",
//     so that a password holding "/", "?" or "@" is found whole);
//   - "password=PASS" wherever it stands: a URI's parameter (up to "&", "#"
//     or a blank) or a key=value item, blanks around "=" allowed, the value
//     quoted ('it\'s', both as written between the quotes and unescaped) or
//     not (up to a blank).
// Empty texts are left out; the same text is given once.
std::vector<std::string> ConnectionSecrets(std::string_view connection);

// Adds a text to hide; an empty text is ignored.
void RegisterSecret(std::string_view secret);
// RegisterSecret for each of ConnectionSecrets(connection).
void RegisterConnectionSecrets(std::string_view connection);

// The text with every occurrence of every registered secret replaced by
// "***"; where two overlap, the one that begins first, and of two that begin
// at one place the longer, is hidden.
std::string HideSecrets(std::string_view text);

// Forgets every registered secret (tests only).
void ForgetSecretsForTesting();
