#pragma once
// A thread that serves many requests in turn (the listener's crew) can be
// told that the request it runs is about to wait off the processor: for the
// card-operation lock, the disk's sync or another database server. It then
// hands its other duties (the connections' I/O, the requests queued behind
// this one) to a free thread at once, instead of after it has been held up
// for a while, so that they go on during the wait.
//
// The notice is per thread; a thread without one set ignores it.

using WaitNoticeHandler = void (*)(void* context);

// For the calling thread; nullptr takes it off.
void SetWaitNotice(WaitNoticeHandler handler, void* context);

// Tells the calling thread's handler, if any, that a wait follows.
void NoticeWait();
