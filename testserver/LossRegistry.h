#pragma once
// Packet-loss registrations and their counts. A registration is made on a
// control connection by "ME <id> <id>" (the id is known) or "INITPLOSS" (the
// id is learnt from the first unknown LOSS datagram of the same client id,
// or of the same peer address when the ids do not tell). For each one it
// counts datagrams received (duplicates included), duplicates and the
// highest sequence number, after the drop and duplicate knobs have acted.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Avemo::TestServer {

struct LossDatagram {
    int32_t id = 0;
    int64_t sequence = 0;
    std::string clientId;
    std::optional<int64_t> clientTime;  // present when the client wants "RECV" echoes
};

// "LOSS <id> <sequence> <client id>[ <time>]" with an optional final LF.
std::optional<LossDatagram> parseLossDatagram(std::string_view text);

struct LossCounts {
    int64_t arrived = 0;     // datagrams that reached the server for this registration
    int64_t dropped = 0;     // of those, thrown away by --drop-every
    int64_t received = 0;    // counted, duplicates included (and --duplicate-every copies)
    int64_t duplicates = 0;  // counted datagrams whose sequence number was seen before
    int64_t highest = -1;    // highest sequence number counted
};

struct LossRegistration {
    uint64_t handle = 0;
    std::optional<int32_t> id;
    std::string registeredBy;  // "INITPLOSS" or "ME"
    std::string clientId;
    std::string peerAddress;
    LossCounts counts;
};

class LossRegistry {
public:
    static constexpr size_t kMaxRegistrations = 4096;
    // Above the client's largest planned count (1,000,000); bounds the seen-set to 128 KiB.
    static constexpr int64_t kMaxSequence = int64_t(1) << 20;

    LossRegistry(int64_t dropEvery, int64_t duplicateEvery);

    // Both return the new handle, or 0 with a reason.
    uint64_t registerPending(const std::string& clientId, const std::string& peerAddress, std::string& reason);
    uint64_t registerId(int32_t id, const std::string& clientId, const std::string& peerAddress,
                        std::string& reason);

    std::optional<LossCounts> counts(uint64_t handle) const;
    std::optional<LossRegistration> release(uint64_t handle);

    struct Delivery {
        bool registered = false;
        int copies = 0;  // 0 when dropped, 2 when duplicated by the knob
        LossCounts counts;
    };
    Delivery deliver(const LossDatagram& datagram, const std::string& peerAddress);

private:
    struct Entry {
        LossRegistration registration;
        std::vector<uint64_t> seen;  // one bit per sequence number
    };
    Entry* bindPending(const LossDatagram& datagram, const std::string& peerAddress);
    void count(Entry& entry, int64_t sequence);

    const int64_t m_dropEvery;
    const int64_t m_duplicateEvery;
    mutable std::mutex m_mutex;
    uint64_t m_nextHandle = 1;
    std::map<uint64_t, Entry> m_entries;
    std::map<int32_t, uint64_t> m_byId;
};

} // namespace Avemo::TestServer
