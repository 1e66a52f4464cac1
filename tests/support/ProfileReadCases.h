#pragma once
// The reading rules of profile files, one case a rule: a file's content, the
// section and key asked for, and what the Windows profile reader
// (GetPrivateProfileStringA) gives. Our reader is held against this table
// (tests/core/ProfileFileTest.cpp), and so is the Windows reader itself,
// under wine (tests/bridge/ProfileWineTest.cpp): every rule our reader has
// gets a case here. Contents are GBK bytes, read under the Chinese ANSI code
// page.

#include <ostream>
#include <string_view>

struct ProfileReadCase {
    const char* name;
    std::string_view content; // may hold any byte
    const char* section;
    const char* key;
    const char* expected; // nullptr: the caller's default
};

inline void PrintTo(const ProfileReadCase& c, std::ostream* os) {
    *os << c.name;
}

inline constexpr ProfileReadCase kProfileReadCases[] = {
    {"Plain", "[SysOption]\r\nPassword=abc\r\n", "SysOption", "Password", "abc"},
    {"SectionCaseIgnored", "[sysoption]\r\nPassword=abc\r\n", "SysOption", "Password", "abc"},
    {"KeyCaseIgnored", "[SysOption]\r\nPASSWORD=abc\r\n", "SysOption", "password", "abc"},
    {"ValueCaseKept", "[S]\r\nK=AbC\r\n", "S", "K", "AbC"},
    {"BlanksAroundIgnored", "[S]\r\n  \tK \t=  a b \t\r\n", "S", "K", "a b"},
    {"VerticalTabAndFormFeedAreBlanks", "[S]\r\n\vK\f=\v v \f\r\n", "S", "K", "v"},
    {"CtrlZIsABlank", "[S]\r\n\x1aK=v\x1a\r\n\x1a", "S", "K", "v"},
    {"BlanksInSectionHeader", "  [ S ]  \r\nK=v\r\n", "S", "K", "v"},
    {"BlanksAroundNamesAskedFor", "[S]\r\nK=v\r\n", " S\t", " K ", "v"},
    {"TextAfterHeaderIgnored", "[S] ; note\r\nK=v\r\n", "S", "K", "v"},
    {"SectionNameRunsToTheLastBracket", "[S]]\r\nK=v\r\n", "S]", "K", "v"},
    {"SectionNameIsNotCutAtTheFirstBracket", "[S] ] x\r\nK=v\r\n", "S", "K", nullptr},
    {"UnclosedHeaderIsAKeyLine", "[S]\r\n[T\r\nK=v\r\n", "S", "K", "v"},
    {"EmptyHeaderEndsTheSection", "[S]\r\n[]\r\nK=v\r\n", "S", "K", nullptr},
    {"KeysUnderAnEmptyHeaderAreNeverFound", "[]\r\nK=v\r\n", "", "K", nullptr},
    {"DoubleQuotesStripped", "[S]\r\nK=\" a b \"\r\n", "S", "K", " a b "},
    {"SingleQuotesStripped", "[S]\r\nK='x'\r\n", "S", "K", "x"},
    {"QuotesInsideKept", "[S]\r\nK=\"x\"y\"\r\n", "S", "K", "x\"y"},
    {"UnmatchedQuotesKept", "[S]\r\nK=\"x'\r\n", "S", "K", "\"x'"},
    {"LoneQuoteKept", "[S]\r\nK=\"\r\n", "S", "K", "\""},
    {"EmptyValueIsEmptyText", "[S]\r\nK=\r\n", "S", "K", ""},
    {"EqualsInValueKept", "[S]\r\nK=a=b\r\n", "S", "K", "a=b"},
    {"BlankInsideAKeyName", "[S]\r\nA B=1\r\n", "S", "A B", "1"},
    {"MissingKey", "[S]\r\nOther=1\r\n", "S", "K", nullptr},
    {"MissingSection", "[T]\r\nK=1\r\n", "S", "K", nullptr},
    {"KeyOfNextSectionNotTaken", "[S]\r\nA=1\r\n[T]\r\nK=2\r\n", "S", "K", nullptr},
    {"FirstDuplicateKeyWins", "[S]\r\nK=1\r\nk=2\r\n", "S", "K", "1"},
    {"FirstDuplicateSectionWins", "[S]\r\nK=1\r\n[T]\r\n[s]\r\nK=2\r\n", "S", "K", "1"},
    {"KeyOnlyInLaterDuplicateSection", "[S]\r\nA=1\r\n[S]\r\nK=2\r\n", "S", "K", nullptr},
    {"CommentIsNoKey", "[S]\r\n;K=1\r\n  ; K=2\r\n;K\r\nK=3\r\n", "S", "K", "3"},
    {"CommentIsAKeyOfItsOwnName", "[S]\r\n  ; K=2\r\n", "S", "; K", "2"},
    {"LineWithoutEqualsIsAKeyWithoutValue", "[S]\r\nK\r\n", "S", "K", nullptr},
    {"KeyWithoutValueHidesALaterOne", "[S]\r\nK\r\nK=4\r\n", "S", "K", nullptr},
    {"KeyBeforeAnySectionNotInTheSection", "K=0\r\n[S]\r\nK=5\r\n", "S", "K", "5"},
    {"KeyBeforeAnySectionInTheNamelessOne", "K=0\r\n[S]\r\nK=5\r\n", "", "K", "0"},
    {"LfLines", "[S]\nA=1\nK=6\n", "S", "K", "6"},
    {"MixedLines", "[S]\r\nA=1\nK=7\r\n", "S", "K", "7"},
    {"LoneCrEndsALine", "[S]\rA=1\rK=7\r", "S", "K", "7"},
    {"NoFinalLineBreak", "[S]\r\nK=8", "S", "K", "8"},
    {"Utf8MarkSkipped", "\xEF\xBB\xBF[S]\r\nK=v\r\n", "S", "K", "v"},
    // A file with the mark is UTF-8: its texts come back in the ANSI code page.
    {"Utf8MarkedFileReadAsUtf8", "\xEF\xBB\xBF[S]\r\nK=\xE5\xAF\x86\r\n", "S", "K", "\xC3\xDC"},
    {"GbkValueBytesUnchanged", "[S]\r\nK=\xC3\xDC\xC2\xEB\r\n", "S", "K", "\xC3\xDC\xC2\xEB"},
    // A GBK character whose trail byte is "A" is not the one whose trail is "a".
    {"GbkTrailByteNotFolded", "[S]\r\n\xB0\x41=1\r\n", "S", "\xB0\x61", nullptr},
    {"GbkNameMatches", "[S]\r\n\xB0\x41=1\r\n", "S", "\xB0\x41", "1"},
    // A trail byte 0x5D is no closing bracket.
    {"GbkTrailBracketInSection", "[\x81\x5D]\r\nK=9\r\n", "\x81\x5D", "K", "9"},
};
