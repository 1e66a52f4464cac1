// Arbitrary text through the date-time parser. Besides crashes it checks
// that whatever parses formats to a text that parses back to the same
// moment, to the millisecond.
#include "platform/DateTime.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    TDateTime value = 0;
    if (!TryStrToDateTime(text, value)) {
        return 0;
    }
    const std::string canonical = FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", value);
    TDateTime again = 0;
    if (!TryStrToDateTime(canonical, again) ||
        std::llround(again * 86400000.0) != std::llround(value * 86400000.0)) {
        __builtin_trap();
    }
    return 0;
}
