// com-writer.exe COMn TEXT: opens the serial port COMn as a Windows program
// does (CreateFile on \\.\COMn, 9600 baud, 8 data bits, no parity, one stop
// bit), writes TEXT and closes it. Standard output: "wrote N" on success,
// otherwise the step that failed and Windows's error code (exit code 1).
// The tests run it under wine to see where COMn of a prefix leads.

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::printf("usage: com-writer COMn TEXT\n");
        return 2;
    }
    const std::string name = std::string("\\\\.\\") + argv[1];
    HANDLE port = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        std::printf("CreateFile %s failed: %lu\n", name.c_str(), GetLastError());
        return 1;
    }
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb)) {
        std::printf("GetCommState failed: %lu\n", GetLastError());
        CloseHandle(port);
        return 1;
    }
    dcb.BaudRate = CBR_9600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    if (!SetCommState(port, &dcb)) {
        std::printf("SetCommState failed: %lu\n", GetLastError());
        CloseHandle(port);
        return 1;
    }
    const DWORD size = static_cast<DWORD>(std::strlen(argv[2]));
    DWORD written = 0;
    if (!WriteFile(port, argv[2], size, &written, nullptr) || written != size) {
        std::printf("WriteFile failed: %lu (%lu of %lu bytes)\n", GetLastError(), written, size);
        CloseHandle(port);
        return 1;
    }
    CloseHandle(port);
    std::printf("wrote %lu\n", written);
    return 0;
}
