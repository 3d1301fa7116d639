#pragma once
// The round trip of a transfer's answer, from two of libcurl's callbacks:
// from the moment the library is about to send the request on the
// connection it chose (a new one or a kept one) to the answer's first
// header line. The library sends a request again over a new connection by
// itself when the kept one turns out to be dead; the answer is then timed
// from the request going out on the connection that answered, and the wait
// on the dead one is no part of it. (The library's own first-byte time adds
// that wait in, and its connect time does not.) Written and read on the
// transfer's thread.
#include <curl/curl.h>

#include <cstdint>

namespace Avemo::Http {

class RoundTripTrace {
public:
    // Before each transfer.
    void reset();
    // -1 when no answer began after the last request went out.
    int64_t roundTripMicros() const { return m_roundTripMicros; }
    // A request went out, and its answer's header has not ended (its empty
    // line did not come).
    bool headerUnfinished() const { return m_sentMicros >= 0 && !m_headerEnded; }
    // Bytes of the whole header lines of the last request's answers.
    int64_t headerBytes() const { return m_headerBytes; }

    // Sets the library's pre-request and header callbacks on the handle,
    // with this trace as their data; the library's refusal, if any.
    CURLcode attach(CURL* handle);

    // The two callbacks, as the library calls them.
    static int requestGoesOut(void* trace, char* remoteIp, char* localIp, int remotePort, int localPort);
    static size_t headerLine(char* data, size_t size, size_t count, void* trace);

private:

    int64_t m_sentMicros = -1;
    int64_t m_roundTripMicros = -1;
    bool m_headerEnded = false;
    int64_t m_headerBytes = 0;
};

} // namespace Avemo::Http
