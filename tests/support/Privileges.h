#pragma once
// Tests run as root in CI, and root writes read-only files. While this object
// lives, the calling thread obeys file permissions like any user: it lowers
// CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and CAP_FOWNER from its effective
// capabilities and raises them again when it goes. Capabilities belong to a
// thread, so other threads keep theirs.

class ScopedFilePermissionsObeyed {
public:
    ScopedFilePermissionsObeyed();
    ~ScopedFilePermissionsObeyed();
    ScopedFilePermissionsObeyed(const ScopedFilePermissionsObeyed&) = delete;
    ScopedFilePermissionsObeyed& operator=(const ScopedFilePermissionsObeyed&) = delete;

private:
    bool lowered_ = false;
    unsigned savedEffective_[2] = {0, 0};
};
