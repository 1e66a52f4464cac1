#pragma once
// Code page 936 (GBK), the program's own text, and its conversions.
//
// Every text inside the program is a std::string of GBK bytes. Conversions
// happen only at the edges: the wire (UTF-8), the GUI (QString), the database
// (UTF-8). A character that GBK cannot represent becomes "?".

#include <string>
#include <string_view>
#include <vector>

// UTF-8 to GBK. Characters GBK has no code for become "?"; malformed UTF-8
// sequences become "?" one byte at a time.
std::string Utf8ToGbk(std::string_view utf8);

// GBK to UTF-8. A byte that starts no valid GBK character becomes "?".
std::string GbkToUtf8(std::string_view gbk);

// The characters of a UTF-8 text that GBK has no code for (Utf8ToGbk makes
// each "?"), each named once in the order they first come: "U+1F600" for a
// character, "0xFF" for a byte that begins no UTF-8 character. Empty when
// the text converts whole.
std::vector<std::string> CharactersGbkLacks(std::string_view utf8);

// The wire's decoding of a request: UTF-8 of one- to three-byte sequences.
// A byte of 0x80 or above that is not followed by the continuation bytes its
// sequence needs, or a sequence cut off at the end, makes the whole text
// empty. One byte order mark (EF BB BF) at the start is skipped. A four-byte sequence (beyond
// U+FFFF) is one character that GBK cannot represent, so it becomes "?". The result is GBK.
std::string DecodeWireText(std::string_view bytes);

// A text as one line for a terminal or a journal: CR and LF as "\r" and
// "\n", every other control character (0x00-0x1F, 0x7F) as "\xNN" with two
// upper-case hex digits, as the log shows them; every other byte as it is.
// Works on UTF-8 and GBK alike (no control byte is part of a character).
std::string EscapeControls(std::string_view text);

// True when the byte starts a two-byte GBK character (its next byte is a
// trail byte, which may look like an ASCII letter).
inline bool IsGbkLeadByte(unsigned char c) {
    return c >= 0x81 && c <= 0xFE;
}

// The program's text written as a UTF-8 literal in the source, converted once
// to GBK on first use: GBK("收到消息: ") is a const std::string& of GBK bytes.
#define GBK(utf8_literal)                                                                          \
    ([]() -> const std::string& {                                                                  \
        static const std::string converted = Utf8ToGbk(utf8_literal);                              \
        return converted;                                                                          \
    }())
