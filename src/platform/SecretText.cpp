#include "platform/SecretText.h"

#include <algorithm>
#include <optional>

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// "%XX" decoded where XX are two hex digits; anything else stays.
std::string PercentDecoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// A backslash takes the next character as it is.
std::string Unescaped(std::string_view text) {
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
        }
        plain += text[i];
    }
    return plain;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(text[i]) != lower(prefix[i])) {
            return false;
        }
    }
    return true;
}

class SecretList {
public:
    // The text as written and percent-decoded.
    void AddWithDecoded(std::string_view text) {
        Add(text);
        Add(PercentDecoded(text));
    }
    void Add(std::string_view text) {
        if (!text.empty() && std::find(list_.begin(), list_.end(), text) == list_.end()) {
            list_.emplace_back(text);
        }
    }
    std::vector<std::string> Take() { return std::move(list_); }

private:
    std::vector<std::string> list_;
};

// The password of a URI's user information, "scheme://user:PASS@...".
void UriPasswords(std::string_view connection, SecretList& found) {
    const std::size_t scheme = connection.find("://");
    if (scheme == std::string_view::npos || !(StartsWithIgnoringCase(connection, "postgresql://") ||
                                              StartsWithIgnoringCase(connection, "postgres://"))) {
        return;
    }
    const std::string_view rest = connection.substr(scheme + 3);
    const auto passwordOf = [&](std::size_t at) {
        const std::string_view userInfo = rest.substr(0, at);
        const std::size_t colon = userInfo.find(':');
        if (colon != std::string_view::npos) {
            found.AddWithDecoded(userInfo.substr(colon + 1));
        }
    };
    // As libpq reads it: the user information ends at the first "@" before
    // any "/".
    const std::size_t first = rest.find_first_of("@/");
    if (first != std::string_view::npos && rest[first] == '@') {
        passwordOf(first);
    }
    // A password written with "/", "?" or "@" unencoded: up to the last "@".
    const std::size_t last = rest.rfind('@');
    if (last != std::string_view::npos && last != first) {
        passwordOf(last);
    }
}

// Every parameter of a URI whose name, percent-decoded, is "password"
// ("?pass%77ord=VALUE" is libpq's password too): its value up to "&" or
// "#", as written and decoded. Every "?" and "&" after the scheme is taken
// for the start of a parameter, so that a text libpq cannot parse is read
// too.
void UriParameterPasswords(std::string_view connection, SecretList& found) {
    const std::size_t scheme = connection.find("://");
    if (scheme == std::string_view::npos) {
        return;
    }
    for (std::size_t at = scheme + 3; at < connection.size(); ++at) {
        if (connection[at] != '?' && connection[at] != '&') {
            continue;
        }
        const std::string_view parameter =
            connection.substr(at + 1, connection.find_first_of("&#", at + 1) - (at + 1));
        const std::size_t sign = parameter.find('=');
        if (sign == std::string_view::npos) {
            continue;
        }
        const std::string name = PercentDecoded(parameter.substr(0, sign));
        if (name.size() == 8 && StartsWithIgnoringCase(name, "password")) {
            found.AddWithDecoded(parameter.substr(sign + 1));
        }
    }
}

// Where the value of a "password = VALUE" item starts when the word at `at`
// is such an item's key (blanks around the "=" passed over); none otherwise.
std::optional<std::size_t> PasswordValueStart(std::string_view connection, std::size_t at) {
    std::size_t i = at + 8;
    while (i < connection.size() && IsBlank(connection[i])) {
        ++i;
    }
    if (i >= connection.size() || connection[i] != '=') {
        return std::nullopt;
    }
    ++i;
    while (i < connection.size() && IsBlank(connection[i])) {
        ++i;
    }
    return i;
}

// Every "password = VALUE", in a URI's parameters or as a key=value item.
void PasswordItems(std::string_view connection, SecretList& found) {
    for (std::size_t at = 0; at < connection.size(); ++at) {
        if (!StartsWithIgnoringCase(connection.substr(at), "password")) {
            continue;
        }
        const std::optional<std::size_t> start = PasswordValueStart(connection, at);
        if (!start) {
            continue;
        }
        const std::size_t i = *start;
        const std::string_view value = connection.substr(i);
        if (!value.empty() && value[0] == '\'') {
            // Quoted: up to the closing quote that no backslash escapes, or
            // to the end when there is none.
            std::size_t end = 1;
            while (end < value.size() && value[end] != '\'') {
                end += value[end] == '\\' && end + 1 < value.size() ? 2 : 1;
            }
            const std::string_view inner = value.substr(1, end - 1);
            found.Add(inner);
            found.Add(Unescaped(inner));
            continue;
        }
        // Unquoted: a key=value item ends at a blank that no backslash
        // escapes; a URI's parameter also at "&" or "#".
        std::size_t end = 0;
        while (end < value.size() && !IsBlank(value[end])) {
            end += value[end] == '\\' && end + 1 < value.size() ? 2 : 1;
        }
        const std::string_view item = value.substr(0, end);
        found.Add(item);
        found.Add(Unescaped(item));
        const std::string_view parameter = item.substr(0, item.find_first_of("&#"));
        found.AddWithDecoded(parameter);
    }
}

// ---- Where the passwords stand, for the text as the console shows it ----

enum class PlaceKind { UserInfo, Parameter, Item };

struct Place {
    std::size_t at = 0;
    std::size_t size = 0;
    PlaceKind kind = PlaceKind::Item;
};

bool IsUri(std::string_view connection) {
    return StartsWithIgnoringCase(connection, "postgresql://") ||
           StartsWithIgnoringCase(connection, "postgres://");
}

// A URI's user information password, up to the last "@" (a password written
// with "/" or "@" unencoded is hidden whole), and the values of its password
// parameters, up to "&" or "#".
void UriPlaces(std::string_view connection, std::vector<Place>& places) {
    const std::size_t start = connection.find("://") + 3;
    const std::string_view rest = connection.substr(start);
    if (const std::size_t last = rest.rfind('@'); last != std::string_view::npos) {
        const std::size_t colon = rest.substr(0, last).find(':');
        if (colon != std::string_view::npos && last > colon + 1) {
            places.push_back({start + colon + 1, last - colon - 1, PlaceKind::UserInfo});
        }
    }
    for (std::size_t at = start; at < connection.size(); ++at) {
        if (connection[at] != '?' && connection[at] != '&') {
            continue;
        }
        const std::size_t end = std::min(connection.find_first_of("&#", at + 1), connection.size());
        const std::string_view parameter = connection.substr(at + 1, end - (at + 1));
        const std::size_t sign = parameter.find('=');
        if (sign == std::string_view::npos || sign + 1 == parameter.size()) {
            continue;
        }
        const std::string name = PercentDecoded(parameter.substr(0, sign));
        if (name.size() == 8 && StartsWithIgnoringCase(name, "password")) {
            places.push_back(
                {at + 1 + sign + 1, parameter.size() - sign - 1, PlaceKind::Parameter});
        }
    }
}

// The value of each "password = VALUE" item: quoted, with its quotes (to the
// end of the text when no quote closes it), or up to a blank that no
// backslash escapes.
void ItemPlaces(std::string_view connection, std::vector<Place>& places) {
    for (std::size_t at = 0; at < connection.size(); ++at) {
        if (!StartsWithIgnoringCase(connection.substr(at), "password")) {
            continue;
        }
        const std::optional<std::size_t> start = PasswordValueStart(connection, at);
        if (!start) {
            continue;
        }
        const std::size_t i = *start;
        std::size_t end = i;
        if (end < connection.size() && connection[end] == '\'') {
            ++end;
            while (end < connection.size() && connection[end] != '\'') {
                end += connection[end] == '\\' && end + 1 < connection.size() ? 2 : 1;
            }
            end = std::min(end + 1, connection.size());
        } else {
            while (end < connection.size() && !IsBlank(connection[end])) {
                end += connection[end] == '\\' && end + 1 < connection.size() ? 2 : 1;
            }
        }
        if (end > i) {
            places.push_back({i, end - i, PlaceKind::Item});
        }
    }
}

// Every password's place in the text, in order; places that overlap are
// one (of the first one's kind).
std::vector<Place> PasswordPlaces(std::string_view connection) {
    std::vector<Place> places;
    if (IsUri(connection)) {
        UriPlaces(connection, places);
    } else {
        ItemPlaces(connection, places);
    }
    std::stable_sort(places.begin(), places.end(),
                     [](const Place& a, const Place& b) { return a.at < b.at; });
    std::vector<Place> merged;
    for (const Place& place : places) {
        if (!merged.empty() && place.at < merged.back().at + merged.back().size) {
            Place& last = merged.back();
            last.size = std::max(last.at + last.size, place.at + place.size) - last.at;
            continue;
        }
        merged.push_back(place);
    }
    return merged;
}

// Which of its kind a place is: the n-th from the start.
std::size_t OrdinalOf(const std::vector<Place>& places, std::size_t index) {
    return static_cast<std::size_t>(
        std::count_if(places.begin(), places.begin() + static_cast<std::ptrdiff_t>(index),
                      [&](const Place& p) { return p.kind == places[index].kind; }));
}

constexpr std::string_view kMask = "***";

} // namespace

std::string HideConnectionPasswords(std::string_view connection) {
    std::string shown;
    std::size_t from = 0;
    for (const Place& place : PasswordPlaces(connection)) {
        shown.append(connection.substr(from, place.at - from)).append(kMask);
        from = place.at + place.size;
    }
    shown.append(connection.substr(from));
    return shown;
}

std::optional<std::string> RestoreConnectionPasswords(std::string_view edited,
                                                      std::string_view stored) {
    const std::vector<Place> places = PasswordPlaces(edited);
    const std::vector<Place> storedPlaces = PasswordPlaces(stored);
    std::string restored;
    std::size_t from = 0;
    for (std::size_t i = 0; i < places.size(); ++i) {
        const Place& place = places[i];
        const std::string_view text = edited.substr(place.at, place.size);
        restored.append(edited.substr(from, place.at - from));
        from = place.at + place.size;
        if (text != kMask && text != "'***'") {
            restored.append(text); // typed anew
            continue;
        }
        // The stored password of the same kind and order.
        const std::size_t ordinal = OrdinalOf(places, i);
        std::size_t seen = 0;
        const Place* match = nullptr;
        for (const Place& candidate : storedPlaces) {
            if (candidate.kind == place.kind && seen++ == ordinal) {
                match = &candidate;
                break;
            }
        }
        if (match == nullptr) {
            return std::nullopt;
        }
        restored.append(stored.substr(match->at, match->size));
    }
    restored.append(edited.substr(from));
    return restored;
}

std::vector<std::string> ConnectionSecrets(std::string_view connection) {
    SecretList found;
    UriPasswords(connection, found);
    UriParameterPasswords(connection, found);
    PasswordItems(connection, found);
    return found.Take();
}

std::string HideSecrets(std::string_view text, std::vector<std::string> secrets) {
    // Longest first: of two secrets beginning at one place the longer is
    // hidden whole.
    std::stable_sort(
        secrets.begin(), secrets.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::string hidden;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t best = std::string_view::npos;
        std::size_t bestSize = 0;
        for (const std::string& secret : secrets) {
            if (secret.empty()) {
                continue;
            }
            const std::size_t at = text.find(secret, from);
            if (at < best) { // longest first: a later secret at the same place is shorter
                best = at;
                bestSize = secret.size();
            }
        }
        if (best == std::string_view::npos) {
            break;
        }
        hidden.append(text.substr(from, best - from)).append("***");
        from = best + bestSize;
    }
    hidden.append(text.substr(std::min(from, text.size())));
    return hidden;
}
