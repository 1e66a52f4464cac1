#pragma once

// Starting a child program with posix_spawn: the attributes and file actions
// owned for the call, and the argument and environment vectors as the call
// takes them.

#include <signal.h>
#include <spawn.h>
#include <string>
#include <vector>

// The child gets a process group of its own (ending the group ends whatever
// it started, and a Ctrl+C at the program's terminal is the program's), no
// blocked signal, and the signals the program takes for itself back at
// their defaults.
class TChildAttributes {
public:
    TChildAttributes() {
        posix_spawnattr_init(&attributes_);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (const int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
            sigaddset(&defaults, s);
        }
        posix_spawnattr_setsigmask(&attributes_, &none);
        posix_spawnattr_setsigdefault(&attributes_, &defaults);
        posix_spawnattr_setpgroup(&attributes_, 0);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                   POSIX_SPAWN_SETPGROUP);
    }
    ~TChildAttributes() { posix_spawnattr_destroy(&attributes_); }
    TChildAttributes(const TChildAttributes&) = delete;
    TChildAttributes& operator=(const TChildAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// The descriptors the child gets; add to them through get().
class TChildFileActions {
public:
    TChildFileActions() { posix_spawn_file_actions_init(&actions_); }
    ~TChildFileActions() { posix_spawn_file_actions_destroy(&actions_); }
    TChildFileActions(const TChildFileActions&) = delete;
    TChildFileActions& operator=(const TChildFileActions&) = delete;

    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Pointers to the texts, ending in a null pointer: an argv or envp that
// lives as long as `texts` stays unchanged.
inline std::vector<char*> NullTerminated(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}
