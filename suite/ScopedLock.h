#pragma once
#include "suite/Threading.h"

namespace Avemo {

// Holds an ILock for the length of a block; the only way the system takes one.
class ScopedLock {
public:
    explicit ScopedLock(boost::shared_ptr<ILock> lock);
    ~ScopedLock();
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    bool locked() const { return m_locked; }

private:
    boost::shared_ptr<ILock> m_lock;
    bool m_locked;
};

} // namespace Avemo
