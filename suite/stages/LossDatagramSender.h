#pragma once
// The send loop shared by the packet-loss stage and the packet-loss suite
// operation: numbered "LOSS" datagrams over UDP, in bursts with pauses
// between them, each reported to a throughput calculator as the count sent
// so far. Nothing is allocated or logged per datagram.
#include "suite/Outcome.h"
#include "suite/config/Settings.h"
#include "suite/config/Stage.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Avemo {

class ConnectionResolver;
class ISocket;
class Suite;
class ThroughputCalculator;

struct LossSendPlan {
    int32_t id = 0;
    std::string clientId;
    int32_t planned = 0;    // datagrams to send
    bool withTime = false;  // datagrams carry the send time and are echoed
    int64_t minBurst = 1;
    int64_t maxBurst = 1;
    int64_t minPauseMicros = 0;
    int64_t maxPauseMicros = 0;

    // pingCount datagrams packetLossDelayMicroseconds apart; with UDP
    // latency on (or pingCount 0) as many as may be sent, in the loaded-
    // latency settings' bursts and pauses.
    static LossSendPlan make(int32_t id, const std::string& clientId, const Config::Stage& settings,
                             const LoadedLatencySettings& loadedLatency);
};

// How far one send loop has come, for the threads that judge what the server
// and its echoes say against it. issued is published before a datagram is
// handed to the socket, so no count the server can give is ever ahead of it.
// The id and the time each datagram carried are stored before its number is
// published, so that an echo can be told from one of anybody else's.
struct LossSendProgress {
    LossSendProgress();

    std::atomic<int32_t> issued{0}; // sequence numbers handed out, the one being written included
    std::atomic<int32_t> sent{0};   // datagrams written whole
    std::atomic<int32_t> id{0};     // the registration id the datagrams carry
    // By sequence number, the suite-clock time the datagram carried (0 when
    // datagrams carry none); a number used again holds its latest time.
    std::unique_ptr<std::atomic<int64_t>[]> times;
    // The server contradicted what was sent (LossCountCheck): whichever
    // calculator its counts of these datagrams reach takes none of them
    // afterwards. Set by the readers of those counts.
    mutable std::atomic<bool> countsRefused{false};
};

// The UDP socket towards the server the resolver chooses; on failure code 5
// "Cannot create udp socket: " with the resolver's error as its cause.
Outcome<boost::shared_ptr<ISocket>> openLossSocket(ConnectionResolver& resolver, uint8_t networkTimeoutSeconds);

// Sleeps for micros in short slices, and no longer once mayGoOn() fails, so
// that a stage that ends is never held up by a long pause.
void pauseWhile(int64_t micros, const boost::function<bool()>& mayGoOn);

// Sends the plan's datagrams while mayGoOn() holds (asked before every burst
// and every datagram, and during pauses). A datagram not written whole is not
// counted and its sequence number is used again. Returns the number sent;
// progress follows every datagram.
int32_t sendLossDatagrams(Suite& suite, ISocket& socket, ThroughputCalculator& calculator, const LossSendPlan& plan,
                          LossSendProgress& progress, const boost::function<bool()>& mayGoOn);

} // namespace Avemo
