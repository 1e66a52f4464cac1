// Secrets in messages: the passwords a connection text may hold, found also
// where libpq cannot parse the text, and hidden in a message that quotes
// them.

#include "platform/SecretText.h"

#include <gtest/gtest.h>
#include <optional>
#include <ostream>

namespace {

struct HideCase {
    const char* name;
    const char* connection;
    const char* message;
    const char* shown;
};
void PrintTo(const HideCase& c, std::ostream* os) {
    *os << c.name;
}

class HideSecretsTest : public ::testing::TestWithParam<HideCase> {};

TEST_P(HideSecretsTest, ShowsThePasswordAsStars) {
    EXPECT_EQ(HideSecrets(GetParam().message, ConnectionSecrets(GetParam().connection)),
              GetParam().shown);
}

const HideCase kHideCases[] = {
    // libpq's own message for a URI it cannot parse quotes the password.
    {"UnparsableUri", "postgresql://doorlock:50%off@127.0.0.1:1/x",
     "invalid percent-encoded token: \"50%off\"", "invalid percent-encoded token: \"***\""},
    {"TheWholeUri", "postgresql://doorlock:50%off@127.0.0.1:1/x",
     "postgresql://doorlock:50%off@127.0.0.1:1/x", "postgresql://doorlock:***@127.0.0.1:1/x"},
    {"PercentDecodedToo", "postgres://doorlock:p%40ss@db/x", "p@ss, p%40ss", "***, ***"},
    {"PasswordHoldingASlash", "postgresql://doorlock:a/b@db/x", "a/b@db", "***@db"},
    {"PasswordHoldingAnAt", "postgresql://doorlock:p@ss@db/x", "doorlock:p@ss@db",
     "doorlock:***@db"},
    {"UriParameter",
     "postgresql://doorlock@db/x?sslmode=disable&password=s3cr%3At&connect_timeout=3",
     "s3cr:t / s3cr%3At / connect_timeout=3", "*** / *** / connect_timeout=3"},
    {"KeyValue", "host=db password=hunter2 user=doorlock", "password=hunter2 user=doorlock",
     "password=*** user=doorlock"},
    {"KeyValueQuotedWithBlanksAroundTheSign", "host=db password = 'it\\'s a secret' dbname=x",
     "it's a secret; 'it\\'s a secret'", "***; '***'"},
    {"KeyValueUnterminatedQuote", "host=db password='x y", "password='x y", "password='***"},
    {"NoPasswordHidesNothing", "postgresql://doorlock@db/x?connect_timeout=3",
     "postgresql://doorlock@db/x?connect_timeout=3",
     "postgresql://doorlock@db/x?connect_timeout=3"},
    {"EmptyPasswordHidesNothing", "host=db user=doorlock password=", "host=db user=doorlock",
     "host=db user=doorlock"},
    // As libpq reads it: blanks after "=" are skipped, the value is the next word.
    {"ValueAfterBlanks", "host=db password= user=doorlock", "user=doorlock", "***"},
    // libpq decodes a parameter's name too; its message for a URI it
    // cannot parse quotes the whole URI.
    {"PercentEncodedParameterName", "postgresql://doorlock@[::1/x?pass%77ord=TopSecret1",
     "end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
     "\"postgresql://doorlock@[::1/x?pass%77ord=TopSecret1\"",
     "end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
     "\"postgresql://doorlock@[::1/x?pass%77ord=***\""},
    {"PercentEncodedNameAndValue", "postgresql://doorlock@db/x?sslmode=require&%70assword=a%26b",
     "a&b a%26b", "*** ***"},
    {"ParameterOfAnotherName", "postgresql://doorlock@db/x?passwordx=notit&x=y", "notit", "notit"},
};

INSTANTIATE_TEST_SUITE_P(Connections, HideSecretsTest, ::testing::ValuesIn(kHideCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SecretTextTest, OfTwoSecretsAtOnePlaceTheLongerIsHidden) {
    EXPECT_EQ(HideSecrets("x abcdef y abc z", {"abc", "abcdef", ""}), "x *** y *** z");
    EXPECT_EQ(HideSecrets("", {"abc"}), "");
    EXPECT_EQ(HideSecrets("x abcdef", {}), "x abcdef");
}

// ---- The connection text as the console shows it and saves it ---------------

struct ShownCase {
    const char* name;
    const char* connection;
    const char* shown;
};
void PrintTo(const ShownCase& c, std::ostream* os) {
    *os << c.name;
}

class HideConnectionPasswordsTest : public ::testing::TestWithParam<ShownCase> {};

// The password is hidden where it stands; a user or database name that is
// the same word stays.
TEST_P(HideConnectionPasswordsTest, HidesThePasswordWhereItStands) {
    EXPECT_EQ(HideConnectionPasswords(GetParam().connection), GetParam().shown);
}

const ShownCase kShownCases[] = {
    {"KeyValueNamesLikeThePassword", "user=doorlock password=doorlock dbname=doorlock",
     "user=doorlock password=*** dbname=doorlock"},
    {"KeyValueQuoted", "host=db password = 'it\\'s a secret' dbname=x",
     "host=db password = *** dbname=x"},
    {"KeyValueUnterminatedQuote", "host=db password='x y", "host=db password=***"},
    {"Uri", "postgresql://doorlock:doorlock@db1/doorlock",
     "postgresql://doorlock:***@db1/doorlock"},
    {"UriPasswordHoldingAnAt", "postgres://doorlock:p@ss@db/doorlock",
     "postgres://doorlock:***@db/doorlock"},
    {"UriParameter",
     "postgresql://doorlock@db/doorlock?sslmode=require&password=doorlock&connect_timeout=3",
     "postgresql://doorlock@db/doorlock?sslmode=require&password=***&connect_timeout=3"},
    {"UriPercentEncodedParameterName", "postgresql://doorlock@db/x?pass%77ord=TopSecret1",
     "postgresql://doorlock@db/x?pass%77ord=***"},
    {"NoPassword", "host=db user=doorlock dbname=doorlock",
     "host=db user=doorlock dbname=doorlock"},
    {"EmptyPassword", "host=db user=doorlock password=", "host=db user=doorlock password="},
    {"Empty", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Connections, HideConnectionPasswordsTest, ::testing::ValuesIn(kShownCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RestoreCase {
    const char* name;
    const char* stored;
    const char* edited;
    const char* saved; // nullptr: no stored password stands for a "***"
};
void PrintTo(const RestoreCase& c, std::ostream* os) {
    *os << c.name;
}

class RestoreConnectionPasswordsTest : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(RestoreConnectionPasswordsTest, KeepsTheStoredPasswordWhereTheMaskStands) {
    const RestoreCase& c = GetParam();
    const std::optional<std::string> saved = RestoreConnectionPasswords(c.edited, c.stored);
    EXPECT_EQ(saved, c.saved ? std::optional<std::string>(c.saved) : std::nullopt);
}

const RestoreCase kRestoreCases[] = {
    {"OnlyTheHostChanged", "host=db1 user=doorlock password=doorlock dbname=doorlock",
     "host=db2 user=doorlock password=*** dbname=doorlock",
     "host=db2 user=doorlock password=doorlock dbname=doorlock"},
    {"AsShown", "host=db1 password='a b' dbname=x", "host=db1 password=*** dbname=x",
     "host=db1 password='a b' dbname=x"},
    {"MaskInQuotes", "host=db1 password=s3cret", "host=db1 password='***'",
     "host=db1 password=s3cret"},
    {"PasswordTyped", "host=db1 password=old", "host=db2 password=new", "host=db2 password=new"},
    {"UriHostChanged", "postgresql://doorlock:p%40ss@db1/doorlock",
     "postgresql://doorlock:***@db2/doorlock", "postgresql://doorlock:p%40ss@db2/doorlock"},
    {"UriParameterKept", "postgresql://u@db1/x?password=pw1&sslmode=require",
     "postgresql://u@db2/x?password=***&sslmode=disable",
     "postgresql://u@db2/x?password=pw1&sslmode=disable"},
    {"NothingStoredForTheMask", "host=db1 user=doorlock", "host=db1 user=doorlock password=***",
     nullptr},
    {"AnotherKindOfPlace", "host=db1 password=pw", "postgresql://u:***@db1/x", nullptr},
    {"NoMask", "host=db1 password=pw", "host=db1", "host=db1"},
};

INSTANTIATE_TEST_SUITE_P(Connections, RestoreConnectionPasswordsTest,
                         ::testing::ValuesIn(kRestoreCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
