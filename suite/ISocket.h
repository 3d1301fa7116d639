#pragma once
// One TCP connection or UDP endpoint. Results carry the byte count; failures
// carry an Error (codes 17, 19, 20, 25, 29). No operation throws.
//
// A socket is used by one worker thread; any other thread may call close()
// to stop it, which wakes a call blocked in read or write.
#include "suite/BindSetting.h"
#include "suite/Error.h"
#include "suite/InterfaceInfo.h"
#include "suite/Outcome.h"
#include "suite/TransferCount.h"
#include "suite/TransferFlags.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Avemo {

class LineReader;

// A send or receive time-out in words: the system only says "Resource
// temporarily unavailable"; the user reads that it timed out, and after how
// long, with the system's words kept. Code 25, subcode EAGAIN.
Error timedOutError(int64_t timeoutMicros, bool receiving);

class ISocket {
public:
    ISocket();
    virtual ~ISocket();
    ISocket(const ISocket&) = delete;
    ISocket& operator=(const ISocket&) = delete;

    virtual std::string peerAddressText() = 0;
    virtual uint16_t port() = 0;
    virtual bool isOpen() = 0;
    virtual bool isConnected() = 0;
    // Creates the descriptor and, for TCP, connects to the address list's
    // current entry. Value 0 on success.
    virtual Outcome<int> open() = 0;

    // eagainIsZero: a time-out (EAGAIN) is success with 0 bytes instead of an
    // error. useFlags: apply the WaitAll/Trunc (read) or MsgMore (write)
    // transfer flags. A count above INT_MAX is capped to INT_MAX per call.
    virtual Outcome<int> read(void* buffer, size_t length, bool eagainIsZero, bool useFlags) = 0;
    // Reads up to the vector's size into its storage.
    virtual Outcome<int> read(std::vector<uint8_t>& buffer, bool eagainIsZero, bool useFlags);
    virtual Outcome<int> write(const void* buffer, size_t length, bool eagainIsZero, bool useFlags) = 0;
    // The string and vector forms never apply the transfer flags.
    virtual Outcome<int> write(const std::string& text, bool eagainIsZero);
    virtual Outcome<int> write(const std::vector<uint8_t>& bytes, bool eagainIsZero);

    // The receive time-out that bounds one read, in microseconds; negative
    // when a read may wait without bound.
    virtual int64_t receiveTimeoutMicros();
    // One read without transfer flags that waits at most timeoutMicros (0:
    // takes only what has arrived). Running out of time fails as the
    // receive time-out does. The base ignores the bound and reads.
    virtual Outcome<int> readWithin(void* buffer, size_t length, int64_t timeoutMicros);
    // One read without transfer flags that never waits: what has arrived,
    // value 0 when nothing has (or the peer closed). The base knows of
    // nothing that has arrived.
    virtual Outcome<int> readArrived(void* buffer, size_t length);

    // What a wait for input found: something to read (or the peer's end,
    // or an error, which the read that follows meets), and whether the wait
    // was interrupted by a signal or by a stop of the process.
    struct InputWait {
        bool ready = true;
        bool interrupted = false;
    };
    // Waits at most timeoutMicros for input, in a way that learns of a stop
    // of the process: the kernel tells a thread waiting in epoll_wait that
    // the process was stopped and continued, where poll (and a read's own
    // wait) go on without a word. The base does not wait: ready, never
    // interrupted.
    virtual InputWait awaitInput(int64_t timeoutMicros);

    // The bytes the kernel has moved on this connection since it was
    // opened, as the kernel counts them: those that arrived from the peer
    // (incoming, read or not), or those the peer acknowledged; protocol
    // lines included. -1 when unknown (not connected, closed, or a system
    // that keeps no such count). Safe from any thread while another uses
    // or closes the socket. The base knows nothing.
    virtual int64_t transferredBytes(bool incoming);
    // The same reading with, for incoming data, the kernel's segment counts
    // (TransferCount). The base has only transferredBytes.
    virtual TransferCount transferCount(bool incoming);

    // From here on the kernel stamps the arrival of what this socket reads
    // (for the sockets that time replies; the transfer paths never ask).
    // False when the kernel refused: reads are then timed when they return.
    // The base cannot: false.
    virtual bool stampArrivals();
    // How long ago, in microseconds, the bytes of the latest read arrived:
    // by the kernel's stamp, else since that read returned; -1 before a
    // stamped read took any byte. Only the reading thread asks. A line that
    // readLine hands out of what an earlier read kept arrived at or before
    // that read's time.
    virtual int64_t latestArrivalAgeMicros();
    // The latest read's arrival on the clock that `now` reads (a callable
    // giving that clock's time in microseconds); its time now when the age
    // is unknown. The age is read between two readings of the clock and
    // counted from the later one, so the arrival is never put early: a
    // thread preempted between the clock's reading and the age's would put
    // it early by the preemption (an echo held 10 ms by its server read
    // 9.88 ms). The readings are taken again, up to three times, until they
    // lie within 20 microseconds, which bounds how late it can be put.
    template <typename Clock>
    int64_t arrivedAt(Clock&& now)
    {
        int64_t before = now();
        for (int attempt = 1;; ++attempt) {
            const int64_t age = latestArrivalAgeMicros();
            const int64_t after = now();
            if (age < 0)
                return after;
            if (after - before <= ArrivalBracketMicros || attempt == 3)
                return after - age;
            before = after;
        }
    }
    static constexpr int64_t ArrivalBracketMicros = 20;

    // One reply line of the protocol (LineReader): what is read past its
    // line feed stays for the next readLine or readBuffered.
    Outcome<int> readLine(void* buffer, size_t length);
    // The same within withinMicros for the whole reply, however long the
    // socket's own time-out: for a reader that skips lines meant for
    // another request and must still keep to one time-out in all.
    Outcome<int> readLine(void* buffer, size_t length, int64_t withinMicros);
    // Drops what has arrived but was not read yet, kept or still in the
    // kernel: before a request whose reply is read next, since nothing that
    // came before the request was sent can answer it. A line cut short by
    // the drop is skipped to its end when the rest comes. Value: the bytes
    // dropped.
    size_t discardArrived();
    // read(), except that bytes readLine kept come first: for a reader that
    // goes on without lines after a reply.
    Outcome<int> readBuffered(void* buffer, size_t length, bool eagainIsZero, bool useFlags);
    // Whether readLine kept bytes that readBuffered would hand out first.
    bool hasKeptBytes() const;
    // Whether discardArrived cut a line short whose rest readLine will skip
    // (a reader that goes on without lines must skip it itself).
    bool skipsCutLine() const;

    virtual InterfaceInfo interfaceInfo();
    // Both take effect at the next open().
    virtual void setBinding(const BindSetting& binding);
    virtual void setTransferFlags(uint8_t flags);

    virtual void close() = 0;
    virtual int descriptor() = 0;

    const BindSetting& binding() const { return m_binding; }
    uint8_t transferFlags() const { return m_transferFlags.load(std::memory_order_relaxed); }

protected:
    BindSetting m_binding;
    std::atomic<uint8_t> m_transferFlags{0};

private:
    // Made at the first readLine; only the thread that reads touches it.
    std::unique_ptr<LineReader> m_lines;
};

} // namespace Avemo
