#pragma once

#include <list>

#include "platform/critical_section.h"

// A list that carries its own lock. The list operations take no lock: the
// caller brackets every access with Lock/Unlock of the same object, and tests
// for emptiness and removes the front within one hold of it.
template <typename T>
class listCS : public std::list<T>, public MyCriticalSection {
public:
    listCS() = default;
    ~listCS() override = default;
};
