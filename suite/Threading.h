#pragma once
// Thread, recursive lock and counting-semaphore interfaces. The engine and
// the client never touch the threading library directly.
#include <boost/shared_ptr.hpp>

namespace Avemo {

class Runnable {
public:
    virtual void run() = 0;
    virtual ~Runnable() = default;
};

class ILock {
public:
    virtual ~ILock() = default;
    virtual bool lock() = 0;
    virtual bool unlock() = 0;
    virtual bool tryLock() = 0;
};

class IThread {
public:
    virtual ~IThread() = default;
    // Returns the thread's result pointer, or null (also on a second join).
    virtual void* join() = 0;
};

class ISemaphore {
public:
    virtual ~ISemaphore() = default;
    virtual int wait() = 0;  // 0 on success, -1 on failure
    virtual int post() = 0;  // 0 on success, -1 on failure
    virtual int value() = 0; // current count
    // Waits at most timeoutMicros; 0 when taken, -1 on time-out or failure.
    virtual int timedWait(long long timeoutMicros) = 0;
};

using ThreadEntry = void* (*)(void*);

class IThreadFactory {
public:
    virtual ~IThreadFactory() = default;
    virtual boost::shared_ptr<ILock> createLock() = 0;
    // Returns a running thread, or an empty pointer when none could be made;
    // the entry is then never called and the argument stays the caller's.
    virtual boost::shared_ptr<IThread> createThread(ThreadEntry entry, void* argument) = 0;
    virtual boost::shared_ptr<ISemaphore> createSemaphore(int initialCount) = 0;
};

} // namespace Avemo
