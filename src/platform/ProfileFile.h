#pragma once
// Profile (INI) files with the behaviour of the Windows profile functions,
// one key at a time, straight to the file, no copy held in memory.
//
// Reading, as the Windows profile reader reads (GetPrivateProfileStringA):
// section and key names match without regard to ASCII case; blanks (white
// space and Ctrl+Z) around names and values are ignored, in the file and in
// the names asked for; a value wrapped in a matching pair of quotes reads
// without them; the first of duplicate sections or keys wins. A missing file,
// section or key gives the caller's default; a present key with an empty
// value gives the empty text. A line ends at CR LF, LF or a lone CR. A UTF-8
// byte order mark at the start is skipped, and such a file is read as UTF-8
// and handed over as GBK. Anything that is not a plain file (a FIFO, a
// device, a folder) reads as a missing file at once, with a warning on
// standard error naming it.
//
// Lines: "[name]" opens a section, the name running to the last "]" of the
// line (anything after it is ignored); "[]" opens a section no look-up
// finds. Every other line that is not blank is a key: its name up to the
// first "=", its value after it. A line without "=" is a key without a value:
// it reads as missing and hides a later key of its name. A line beginning
// with ";" is a key whose name begins with ";", which no look-up asks for: a
// comment. Keys before the first section belong to the section without a
// name.
//
// Writing replaces the key's line in place (keeping the key's spelling in the
// file), or adds the key after the last non-blank line of its section, or the
// section at the end of the file, or creates the file; every other line stays
// as it is. New lines end in CR LF. The new content is written to a temporary
// file in the same folder, flushed, and renamed over the old one, so a crash
// leaves the old file or the new one, never a torn one. A failed write raises
// EIniFileError naming the file. A section, key or value holding a CR, LF or
// NUL is refused the same way before the file is touched (SetValue raises
// too): nothing a caller writes can begin a line, a section or a key of its
// own. Writes of this process are made one after
// the other, so two threads writing keys of one file lose neither.
//
// Bytes are the program's text (GBK), unchanged (in a file with a UTF-8
// byte order mark they are written as UTF-8). A GBK character is never
// split: its trail byte is not taken for an ASCII letter or a "]".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace profile {

std::string ReadString(const std::string& fileName, std::string_view section, std::string_view key,
                       const std::string& defaultValue);

// The value of a key, or none when the file, the section or the key is absent
// (for callers whose default is costly or must be told apart).
std::optional<std::string> ReadValue(const std::string& fileName, std::string_view section,
                                     std::string_view key);

// The profile value forms: decimal with optional sign; "0x"/"0X" (at least
// three characters), "$", "x"/"X" for hexadecimal. Missing, empty, not a
// number, or outside 32 bits gives the default.
std::int32_t ReadInteger(const std::string& fileName, std::string_view section,
                         std::string_view key, std::int32_t defaultValue);
// Read as an integer with the default false read as 0; non-zero is true.
bool ReadBool(const std::string& fileName, std::string_view section, std::string_view key,
              bool defaultValue);

// A section header that repeats an earlier one (names compared as reading
// compares them): the reader never looks past the first, so every key under
// the repeat is ignored. Lines count from 1.
struct RepeatedSection {
    std::string name; // as the repeat spells it
    int firstLine = 0;
    int line = 0;
};

// The file read once: what the functions above give, key by key, for the
// content the file held when it was read. A settings object's Load reads the
// file once this way instead of once per key. The file is read a block at a
// time and only its keys are kept, so a key costs the same whatever the
// file's size and a large file takes no more memory than its keys.
class Profile {
public:
    static Profile Read(const std::string& fileName);

    std::optional<std::string> Value(std::string_view section, std::string_view key) const;
    std::string String(std::string_view section, std::string_view key,
                       const std::string& defaultValue) const;
    std::int32_t Integer(std::string_view section, std::string_view key,
                         std::int32_t defaultValue) const;
    bool Bool(std::string_view section, std::string_view key, bool defaultValue) const;
    // Every value the key has in its section: the one a look-up gives, then
    // those of the later lines of the same key, which a look-up never reads
    // (for warnings about them); nothing when the key is missing.
    std::vector<std::optional<std::string>> All(std::string_view section,
                                                std::string_view key) const;
    // The section headers that repeat an earlier one, in the file's order.
    const std::vector<RepeatedSection>& RepeatedSections() const { return repeats_; }

private:
    class Builder;
    // Read without its name: a file read before in a ReadOnceScope is not
    // read again.
    static Profile ReadNamed(const std::string& fileName);
    // Notes a look-up while RecordLookupsForTesting is on.
    void Noted(std::string_view section, std::string_view key) const;
    // The file it was read from (empty for one made in memory).
    std::string fileName_;
    // Reads the open file `fd` from where it stands to its end.
    static Profile ReadFrom(int fd);
    // Every key of the file by section and key name (ASCII letters folded),
    // the first of duplicates; the value as written, quotes still on.
    // A key without "=" has no value: it reads as missing.
    std::unordered_map<std::string, std::optional<std::string>> values_;
    // The later lines of keys that stand more than once in their section.
    std::unordered_map<std::string, std::vector<std::optional<std::string>>> repeatsOf_;
    std::vector<RepeatedSection> repeats_;
};

// While a ReadOnceScope lives, Profile::Read of a file it has read before
// in the scope, unchanged since (the same file: device, inode, size,
// modification and change times), gives what it read then without reading
// it again. The start-up loads several settings objects from one
// Option.ini; in a scope it reads the file once, whatever its size. A write
// or key removal of this process forgets what was read. Scopes may nest;
// the last to end forgets everything. Thread-safe.
class ReadOnceScope {
public:
    ReadOnceScope();
    ~ReadOnceScope();
    ReadOnceScope(const ReadOnceScope&) = delete;
    ReadOnceScope& operator=(const ReadOnceScope&) = delete;
};

// One key looked up in a Profile read from a file: the file's name as given
// to Profile::Read, the section and the key as the caller named them.
struct KeyLookup {
    std::string fileName;
    std::string section;
    std::string key;
};

// While on, every key looked up in a profile read from a file (Value, All
// and the readers built on them, for a file present or missing) is noted;
// TakeLookupsForTesting gives the notes and forgets them. A test holds the
// settings template to the keys the program reads this way. Thread-safe.
void RecordLookupsForTesting(bool on);
std::vector<KeyLookup> TakeLookupsForTesting();

// `newFileMode` is the permission of a file that does not exist yet; an
// existing file keeps its own.
void WriteString(const std::string& fileName, std::string_view section, std::string_view key,
                 std::string_view value, unsigned newFileMode = 0600);
void WriteInteger(const std::string& fileName, std::string_view section, std::string_view key,
                  std::int32_t value, unsigned newFileMode = 0600);
void WriteBool(const std::string& fileName, std::string_view section, std::string_view key,
               bool value, unsigned newFileMode = 0600);

// Removes the key's line (the first match) with the same safe replacement as
// a write; a missing file, section or key leaves everything as it is.
void DeleteKey(const std::string& fileName, std::string_view section, std::string_view key);

// The integer reading rule on its own; false when the text is no 32-bit number.
// Hexadecimal takes up to 32 bits, read as signed ("0xFFFFFFFF" is -1).
bool TryParseProfileInteger(std::string_view text, std::int32_t& value);

// The same rules on a profile held in memory; the file functions use them.
// FindValue: what ReadValue gives for this content.
std::optional<std::string> FindValue(std::string_view content, std::string_view section,
                                     std::string_view key);
// SetValue: the content WriteString makes of this content.
std::string SetValue(std::string_view content, std::string_view section, std::string_view key,
                     std::string_view value);
// RemoveKey: the content DeleteKey makes of this content.
std::string RemoveKey(std::string_view content, std::string_view section, std::string_view key);

} // namespace profile
