/*
 * Reads the thread's capability sets by raw system call, clears bits in the effective one and
 * writes them back; construction and destruction must happen on the same thread.
 */
#include "support/Privileges.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool GetCaps(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, data) == 0;
}

bool SetCaps(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capset, &header, data) == 0;
}

} // namespace

ScopedFilePermissionsObeyed::ScopedFilePermissionsObeyed() {
    __user_cap_data_struct data[2] = {};
    if (!GetCaps(data)) {
        return;
    }
    savedEffective_[0] = data[0].effective;
    savedEffective_[1] = data[1].effective;
    const unsigned mask =
        (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
    // These three capabilities have numbers below 32, so their bits are in the first word. The
    // permitted set is left alone, which is what lets the destructor raise them again.
    data[0].effective &= ~mask;
    lowered_ = SetCaps(data);
}

ScopedFilePermissionsObeyed::~ScopedFilePermissionsObeyed() {
    if (!lowered_) {
        return;
    }
    __user_cap_data_struct data[2] = {};
    if (GetCaps(data)) {
        data[0].effective = savedEffective_[0];
        data[1].effective = savedEffective_[1];
        SetCaps(data);
    }
}
