#include "platform/WaitNotice.h"

namespace {

struct Notice {
    WaitNoticeHandler handler = nullptr;
    void* context = nullptr;
};

thread_local Notice tNotice;

} // namespace

void SetWaitNotice(WaitNoticeHandler handler, void* context) {
    tNotice = Notice{handler, context};
}

void NoticeWait() {
    if (tNotice.handler != nullptr) {
        tNotice.handler(tNotice.context);
    }
}
