#pragma once
// The database password written in the record store's connection text, and
// its hiding: in a message that may quote that text, and in the text itself
// as the console shows it. libpq quotes a connection text it cannot parse,
// password and all; the PostgreSQL store hides the passwords of its own
// connection text in such messages (PgRecordStoreUnit). The console shows
// the text with its passwords hidden where they stand, and a text saved
// from it keeps them (HideConnectionPasswords, RestoreConnectionPasswords).
// Nothing else is hidden anywhere: a log entry, a room number or a date that
// happens to hold the password's characters is written as it is.
//
// The texts are compared as bytes, in whatever code the connection text is
// (the message quotes it as given).
//
// Threads: no state; safe from any thread.

#include <optional>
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

// The connection text as the console shows it: each password replaced by
// "***" where it stands, and nothing else: a user or database name that
// happens to be the password's word stays. Where the password stands: in a
// URI ("postgresql://" or "postgres://", letter case ignored), the user
// information's password (up to the last "@", as ConnectionSecrets reads it)
// and the value of a parameter whose name percent-decodes to "password";
// otherwise the value of each "password=" item, quoted (quotes and all) or
// up to a blank. The text without a password is given back as it is.
std::string HideConnectionPasswords(std::string_view connection);

// A connection text edited from the one HideConnectionPasswords showed for
// `stored`: where a password stands as "***" (or '***') it becomes the
// password `stored` has in the same place (the user information, the n-th
// password parameter, the n-th password item); a password typed there
// instead is kept as it is. None when a "***" stands where `stored` has no
// password of that kind.
std::optional<std::string> RestoreConnectionPasswords(std::string_view edited,
                                                      std::string_view stored);

// The text with every occurrence of each of `secrets` replaced by "***";
// where two overlap, the one that begins first, and of two that begin at one
// place the longer, is hidden. Empty secrets are ignored.
std::string HideSecrets(std::string_view text, std::vector<std::string> secrets);
