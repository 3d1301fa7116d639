#pragma once
// The download payload, made once: random bytes without ASCII letters, so
// that no decoding of its first bytes (plain or letter rotation) can read as
// a refusal, written straight from this buffer with large sends.
#include <cstddef>
#include <vector>

namespace Avemo::TestServer {

class PreparedPayload {
public:
    static constexpr size_t kSize = 4 * 1024 * 1024;

    PreparedPayload();
    const char* data() const { return m_bytes.data(); }
    size_t size() const { return m_bytes.size(); }

private:
    std::vector<char> m_bytes;
};

} // namespace Avemo::TestServer
