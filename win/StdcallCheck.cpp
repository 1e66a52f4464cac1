// Compiled for 32-bit Windows only, and never linked: it fails to compile
// unless the four functions of the encoder library, as Btlock73L.h declares
// them, are stdcall with exactly these arguments and results. The bridge
// program's function pointers are taken from these declarations, so a
// header that lost its BTLOCK73L_CALL would stop the build here instead of
// corrupting the stack at the first call into a vendor DLL.

#include "driver/Btlock73L.h"

#include <cstdint>
#include <type_traits>

#if !defined(_WIN32) || !defined(__i386__)
#error "StdcallCheck.cpp is for 32-bit Windows"
#endif

using WriteStdcall = std::int32_t(__stdcall*)(std::int32_t, std::int32_t, std::uint32_t,
                                              const char*, std::uint32_t, std::int32_t,
                                              std::uint32_t, std::int32_t, const char*, const char*,
                                              const char*, const char*, const char*);
using ReadStdcall = std::int16_t(__stdcall*)(std::int32_t, std::int32_t, std::uint32_t, const char*,
                                             std::uint32_t, std::int32_t*, std::uint32_t*,
                                             std::int32_t*, char*, char*, char*, char*, char*);
using AlarmStdcall = std::int32_t(__stdcall*)(std::int32_t, std::int32_t, std::int32_t);
using SerialStdcall = std::int32_t(__stdcall*)();

static_assert(std::is_same_v<decltype(&Write_Guest_Card), WriteStdcall>);
static_assert(std::is_same_v<decltype(&Read_Guest_Card), ReadStdcall>);
static_assert(std::is_same_v<decltype(&Reader_Alarm), AlarmStdcall>);
static_assert(std::is_same_v<decltype(&SerialNo_FromNow), SerialStdcall>);

// The same types with the default convention are different types here, so
// the checks above do tell the conventions apart.
static_assert(!std::is_same_v<
              WriteStdcall,
              std::int32_t (*)(std::int32_t, std::int32_t, std::uint32_t, const char*,
                               std::uint32_t, std::int32_t, std::uint32_t, std::int32_t,
                               const char*, const char*, const char*, const char*, const char*)>);
static_assert(!std::is_same_v<SerialStdcall, std::int32_t (*)()>);
