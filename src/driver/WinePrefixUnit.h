#pragma once
// The wine prefix the bridge runs in, and the serial port mapped in it.
//
// One prefix serves the service, the desks, a start by hand and --check
// alike: [Encoder] WinePrefix, by default the installation's
// (DefaultWinePrefix()); the caller's WINEPREFIX and home folder are never
// used. Wine uses a prefix only when it belongs to the account running it.
//
// Wine finds COMn as the link dosdevices/comn of the prefix, and makes that
// link anew from the registry (HKLM\Software\Wine\Ports, value COMn: the
// device) whenever it starts the prefix's devices; a link set by hand alone
// is replaced by its own guess (/dev/ttyS<n-1>). MapSerialPort writes both.
//
// Every wine command is run with an argument vector (no shell), its own
// process group, standard input and output on /dev/null, and a time limit.

#include <string>

// The installation's prefix: /var/lib/quorvelzunari-doorlock/.wine unless the
// build says otherwise (a name no desk can have).
std::string DefaultWinePrefix();

enum class TPrefixState {
    kReady,      // a folder of this account that wine has made
    kEmpty,      // a folder of this account without it: wine fills it
    kMissing,    // nothing there
    kOtherOwner, // a folder of another account: wine refuses it
    kNotFolder,  // something else in its place
};

struct TPrefixInfo {
    TPrefixState State = TPrefixState::kMissing;
    std::string Owner; // the account owning it, for kOtherOwner
};

TPrefixInfo LookAtPrefix(const std::string& prefix);

// Makes the prefix (the folder, 0700, when missing; then `wine wineboot -i`).
// False with the reason in `why`.
bool MakeWinePrefix(const std::string& wine, const std::string& prefix, int timeoutSeconds,
                    std::string& why);

// Where dosdevices/comN of the prefix points now; "" when there is no link.
std::string MappedDevice(const std::string& prefix, int port);

// Maps COMn to `device`: the registry's value (`wine reg add`) and the link
// dosdevices/comN. False with the reason in `why`.
bool MapSerialPort(const std::string& wine, const std::string& prefix, int port,
                   const std::string& device, int timeoutSeconds, std::string& why);

// While it lives, this process alone looks at and changes the prefix's COM
// port mapping: an flock on the file doorlock-ports.lock in the prefix,
// waited for up to `timeoutSeconds` (another process holds it while it runs
// its wine command). So of two desks started at once, the second finds the
// port as the first has left it, mapped and held, instead of both finding it
// free and both mapping it.
class TPrefixPortLock {
public:
    TPrefixPortLock(const std::string& prefix, int timeoutSeconds);
    ~TPrefixPortLock();
    TPrefixPortLock(const TPrefixPortLock&) = delete;
    TPrefixPortLock& operator=(const TPrefixPortLock&) = delete;

    bool Held() const { return fd_ >= 0; }
    // Why it is not held.
    const std::string& Failure() const { return failure_; }

private:
    int fd_ = -1;
    std::string failure_;
};
