#pragma once

#include <sys/resource.h>

// While it lives, the process can open no descriptor (the soft
// RLIMIT_NOFILE is 0), as a daemon that has met its limit; Restore, or the
// end of its scope, gives the limit back. Only for code that waits on no
// other thread needing a descriptor meanwhile.
class NoDescriptorsLeft {
public:
    NoDescriptorsLeft() {
        if (getrlimit(RLIMIT_NOFILE, &saved) != 0) return;
        rlimit none = saved;
        none.rlim_cur = 0;
        lowered = setrlimit(RLIMIT_NOFILE, &none) == 0;
    }
    ~NoDescriptorsLeft() { Restore(); }
    NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
    NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

    bool Lowered() const { return lowered; }
    void Restore() {
        if (lowered) setrlimit(RLIMIT_NOFILE, &saved);
        lowered = false;
    }

private:
    rlimit saved{};
    bool lowered = false;
};
