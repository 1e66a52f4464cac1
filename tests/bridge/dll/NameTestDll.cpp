// A stand-in encoder library for the bridge's tests (64-bit Windows only):
// the four functions with fixed answers that no simulator gives, so a test
// can tell that this DLL answered. Built three times, each in a folder of
// its own as btlock73L.dll; a .def file picks the names each one exports:
//
//   plain.def       the four plain names
//   decorated.def   only stdcall-decorated names, with and without the
//                   leading underscore
//   incomplete.def  the plain names without Read_Guest_Card
//
// The functions here have names of their own, so a DLL exports nothing but
// what its .def file names.

#include <cstdint>
#include <cstring>

extern "C" {

std::int32_t NameTestWrite(std::int32_t, std::int32_t, std::uint32_t, const char*, std::uint32_t,
                           std::int32_t, std::uint32_t, std::int32_t, const char*, const char*,
                           const char*, const char*, const char*) {
    return 0;
}

std::int16_t NameTestRead(std::int32_t, std::int32_t, std::uint32_t, const char*, std::uint32_t,
                          std::int32_t* cardno, std::uint32_t* arg7, std::int32_t* arg8, char* room,
                          char* arg10, char* pubdoor, char* start, char* end) {
    *cardno = 777;
    *arg7 = 1234;
    *arg8 = 1;
    std::strcpy(room, "ROOM01");
    std::strcpy(arg10, "0000");
    std::strcpy(pubdoor, "PUBDOOR1");
    std::strcpy(start, "2601011200");
    std::strcpy(end, "2601021200");
    return 0;
}

std::int32_t NameTestAlarm(std::int32_t, std::int32_t, std::int32_t) {
    return 0;
}

std::int32_t NameTestSerial() {
    return 4242;
}

} // extern "C"
