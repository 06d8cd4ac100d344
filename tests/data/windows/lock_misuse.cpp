// A lock rule broken in code only the Windows tree compiles: the check must
// reject this file (the test that runs it expects a failure).
#include <windows.h>

#include "platform/mutex.h"

class Counter {
public:
    void Bump() { ++count; }  // unguarded write

private:
    Mutex lock;
    DWORD count GUARDED_BY(lock) = 0;
};

void Use(Counter& c) { c.Bump(); }
