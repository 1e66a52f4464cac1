// Secrets in messages: the passwords a connection text may hold, found also
// where libpq cannot parse the text, and hidden in a message that quotes
// them.

#include "platform/SecretText.h"

#include <gtest/gtest.h>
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

} // namespace
