/*
 * Parses LOSS datagrams and keeps the counts of each registration, with every public call holding
 * one mutex. registerPending creates an entry with no id yet, while registerId fixes the id and
 * indexes it in m_byId. Handles increase from 1, so 0 is free to mean failure. deliver finds the
 * entry by id, or else binds the datagram to a pending entry. It then applies the drop and
 * duplicate knobs by arrival number and records the sequence in a bitset. counts returns a
 * snapshot, and release removes the entry together with its id index.
 */
#include "testserver/LossRegistry.h"

#include <charconv>

namespace Avemo::TestServer {

namespace {

template <typename T>
std::optional<T> parseNumber(std::string_view text)
{
    T value{};
    // The whole field must be a number, so "12x" is refused, and an empty field is refused
    // explicitly.
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::vector<std::string_view> splitBlanks(std::string_view text)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t blank = text.find(' ', start);
        // Every blank splits, so blanks in a row give empty parts, and there is always at least
        // one part; "LOSS 7 3  " gives five parts, the last two empty.
        parts.push_back(text.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
        if (blank == std::string_view::npos) {
            return parts;
        }
        start = blank + 1;
    }
}

} // namespace

std::optional<LossDatagram> parseLossDatagram(std::string_view text)
{
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    const auto parts = splitBlanks(text);
    // The client id may be empty (two blanks in a row) and comes before the
    // optional time, so four fields carry no time and more carry one.
    if (parts.size() < 4 || parts[0] != "LOSS") {
        return std::nullopt;
    }
    auto id = parseNumber<int32_t>(parts[1]);
    auto sequence = parseNumber<int64_t>(parts[2]);
    if (!id || !sequence || *sequence < 0) {
        return std::nullopt;
    }
    LossDatagram datagram;
    datagram.id = *id;
    datagram.sequence = *sequence;
    size_t clientEnd = parts.size();
    // "LOSS 7 3 my client 99" has six parts: 99 is the time and "my client" becomes the client id,
    // joined again with single blanks.
    if (parts.size() >= 5) {
        datagram.clientTime = parseNumber<int64_t>(parts.back());
        if (!datagram.clientTime) {
            return std::nullopt;
        }
        clientEnd = parts.size() - 1;
    }
    for (size_t i = 3; i < clientEnd; ++i) {
        if (i > 3) {
            datagram.clientId.push_back(' ');
        }
        datagram.clientId.append(parts[i]);
    }
    return datagram;
}

LossRegistry::LossRegistry(int64_t dropEvery, int64_t duplicateEvery)
    : m_dropEvery(dropEvery), m_duplicateEvery(duplicateEvery)
{
}

uint64_t LossRegistry::registerPending(const std::string& clientId, const std::string& peerAddress,
                                       std::string& reason)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // At the limit the call returns 0, a handle never issued because m_nextHandle starts at 1.
    if (m_entries.size() >= kMaxRegistrations) {
        reason = "too many packet-loss registrations";
        return 0;
    }
    const uint64_t handle = m_nextHandle++;
    Entry& entry = m_entries[handle];
    entry.registration.handle = handle;
    entry.registration.registeredBy = "INITPLOSS";
    entry.registration.clientId = clientId;
    entry.registration.peerAddress = peerAddress;
    return handle;
}

uint64_t LossRegistry::registerId(int32_t id, const std::string& clientId, const std::string& peerAddress,
                                  std::string& reason)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The id clash is checked before the size limit, so a clash is reported even when the registry
    // is full.
    if (m_byId.count(id) != 0) {
        reason = "packet-loss id " + std::to_string(id) + " is in use";
        return 0;
    }
    if (m_entries.size() >= kMaxRegistrations) {
        reason = "too many packet-loss registrations";
        return 0;
    }
    const uint64_t handle = m_nextHandle++;
    Entry& entry = m_entries[handle];
    entry.registration.handle = handle;
    entry.registration.id = id;
    entry.registration.registeredBy = "ME";
    entry.registration.clientId = clientId;
    entry.registration.peerAddress = peerAddress;
    m_byId[id] = handle;
    return handle;
}

std::optional<LossCounts> LossRegistry::counts(uint64_t handle) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(handle);
    if (it == m_entries.end()) {
        return std::nullopt;
    }
    return it->second.registration.counts;
}

std::optional<LossRegistration> LossRegistry::release(uint64_t handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(handle);
    if (it == m_entries.end()) {
        return std::nullopt;
    }
    LossRegistration registration = it->second.registration;
    if (registration.id) {
        m_byId.erase(*registration.id);
    }
    m_entries.erase(it);
    return registration;
}

LossRegistry::Entry* LossRegistry::bindPending(const LossDatagram& datagram, const std::string& peerAddress)
{
    Entry* byAddress = nullptr;
    // Looks only at pending entries, those with no id yet. An equal, non-empty client id wins at
    // once. Otherwise the first pending entry from the same peer address, in handle order, is kept
    // as the fallback.
    for (auto& [handle, entry] : m_entries) {
        const LossRegistration& r = entry.registration;
        if (r.id) {
            continue;
        }
        if (!r.clientId.empty() && r.clientId == datagram.clientId) {
            byAddress = &entry;
            break;
        }
        if (!byAddress && r.peerAddress == peerAddress) {
            byAddress = &entry;
        }
    }
    if (byAddress) {
        byAddress->registration.id = datagram.id;
        // Once bound, the id is indexed, so later datagrams with this id go straight to this
        // entry.
        m_byId[datagram.id] = byAddress->registration.handle;
    }
    return byAddress;
}

void LossRegistry::count(Entry& entry, int64_t sequence)
{
    LossCounts& counts = entry.registration.counts;
    ++counts.received;
    // Sequence 130 sets bit 2 of word 2. The vector grows on demand, bounded by kMaxSequence / 64
    // words because deliver refuses larger sequences.
    const size_t word = static_cast<size_t>(sequence / 64);
    const uint64_t bit = uint64_t(1) << (sequence % 64);
    if (entry.seen.size() <= word) {
        entry.seen.resize(word + 1, 0);
    }
    // The duplicate test comes before the bit is set, so the second copy made by --duplicate-every
    // is counted as a duplicate too.
    if (entry.seen[word] & bit) {
        ++counts.duplicates;
    }
    entry.seen[word] |= bit;
    if (sequence > counts.highest) {
        counts.highest = sequence;
    }
}

LossRegistry::Delivery LossRegistry::deliver(const LossDatagram& datagram, const std::string& peerAddress)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Delivery delivery;
    // Sequences at or above kMaxSequence are ignored before they count as arrivals, which keeps
    // the bitset bounded; parseLossDatagram has already refused negative ones.
    if (datagram.sequence >= kMaxSequence) {
        return delivery;
    }
    Entry* entry = nullptr;
    auto known = m_byId.find(datagram.id);
    if (known != m_byId.end()) {
        entry = &m_entries.at(known->second);
    } else {
        entry = bindPending(datagram, peerAddress);
    }
    if (!entry) {
        return delivery;
    }
    delivery.registered = true;
    LossCounts& counts = entry->registration.counts;
    // Knobs act on the arrival number. With dropEvery 10 and duplicateEvery 4, arrival 4 is
    // counted twice, while arrivals 10 and 20 are dropped, because the drop test wins over
    // duplication.
    const int64_t arrival = ++counts.arrived;
    if (m_dropEvery > 0 && arrival % m_dropEvery == 0) {
        ++counts.dropped;
    } else {
        delivery.copies = (m_duplicateEvery > 0 && arrival % m_duplicateEvery == 0) ? 2 : 1;
        for (int i = 0; i < delivery.copies; ++i) {
            count(*entry, datagram.sequence);
        }
    }
    // The counts are copied while the lock is held, so the caller gets a consistent snapshot.
    delivery.counts = counts;
    return delivery;
}

} // namespace Avemo::TestServer
