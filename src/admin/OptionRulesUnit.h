#pragma once
// What an administrator may set in Option.ini, and the rule each value
// keeps: the lock options (the window's option dialog and the console) and
// the system options the console edits. Each option has its name and one
// line of help in the operator's words; every front end checks an entry
// here, so the window and the console refuse the same values with the same
// words. A value already in the file that breaks its rule is named at
// start-up and by --check (StoredOptionBreach), never changed behind the
// administrator's back.
//
// The limits come from what the encoder library takes: an 8-bit sector
// number, a 32-bit unsigned client identifier, a public-door field of 8
// characters in the card's layout and the lock system's password of (at
// most) 8 letters or digits. Texts never hold a line break or another
// control character: each is one line of Option.ini.
//
// Texts: labels, help and messages are program text (GBK).
// Threads: no state; safe from any thread.

#include "platform/Exceptions.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An entry an option's rule refuses; the message names the option by its
// label and says the rule (program text). A conversion error, so a caller
// that tells the operator about a bad number tells about this too.
class EOptionRefused : public EConvertError {
public:
    using EConvertError::EConvertError;
};

enum class TOptionKind {
    Number,      // a decimal whole number from Low to High
    Switch,      // on ("1") or off ("0")
    Choice,      // one of Choices, or empty (none chosen)
    Text,        // one line of at most MostBytes bytes
    AddressList, // a Text of addresses and networks, as the listener reads it
};

struct TOptionRule {
    const char* Section;
    const char* Key;
    TOptionKind Kind;
    const char* Label; // UTF-8, as written in the source
    const char* Help;  // UTF-8, one line
    // The value the program takes when the key is missing (system options;
    // the lock options have theirs in TOptionValues).
    const char* Default = "";
    std::int64_t Low = 0;
    std::int64_t High = 0;
    std::size_t MostBytes = 0;
    // Text: ASCII letters and digits only.
    bool LettersAndDigits = false;
    // Never quoted in a message or a warning.
    bool Secret = false;
    std::vector<std::string> Choices = {};
};

// The dialog's six fields, in its order: PortName, LockTypeName, Password,
// ClientID, SectorNo, PubDoor.
const std::vector<TOptionRule>& LockOptionRules();
// The system options the console edits, in the console's order.
const std::vector<TOptionRule>& SystemOptionRules();
// The rule of a lock option (section DoorlockOption) or of a system option;
// none for a key without one.
const TOptionRule* FindOptionRule(std::string_view section, std::string_view key);

// Program text (GBK).
std::string OptionLabel(const TOptionRule& rule);
std::string OptionHelp(const TOptionRule& rule);

// The entry as it is stored: a number in decimal (blanks before it and a
// "+" dropped), anything else as it stands. An entry that breaks the rule
// raises EOptionRefused; an AddressList's entry that is no address or
// network (TAllowedClients) is named.
std::string CheckOptionEntry(const TOptionRule& rule, const std::string& entry);

// Why a value in Option.ini breaks its rule, for the start-up warnings: a
// number outside its range, a text too long, holding a control character
// or, for letters and digits only, another character; none when it keeps the
// rule or is no number at all (the reader's default is used then, and that
// is named by the warnings about numbers). English, without the key.
std::optional<std::string> StoredOptionBreach(const TOptionRule& rule, const std::string& stored);
