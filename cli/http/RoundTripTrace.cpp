#include "cli/http/RoundTripTrace.h"

#include <cstring>

#include <chrono>

namespace Avemo::Http {

namespace {
int64_t steadyMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

void RoundTripTrace::reset()
{
    m_sentMicros = -1;
    m_roundTripMicros = -1;
    m_headerEnded = false;
    m_headerBytes = 0;
}

CURLcode RoundTripTrace::attach(CURL* handle)
{
    CURLcode rc = curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &RoundTripTrace::requestGoesOut);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_PREREQDATA, static_cast<void*>(this));
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &RoundTripTrace::headerLine);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_HEADERDATA, static_cast<void*>(this));
    return rc;
}

int RoundTripTrace::requestGoesOut(void* trace, char*, char*, int, int)
{
    // A request (again, or a redirect's): what came before answered another.
    auto* self = static_cast<RoundTripTrace*>(trace);
    self->m_sentMicros = steadyMicros();
    self->m_roundTripMicros = -1;
    self->m_headerEnded = false;
    self->m_headerBytes = 0;
    return CURL_PREREQFUNC_OK;
}

size_t RoundTripTrace::headerLine(char* data, size_t size, size_t count, void* trace)
{
    auto* self = static_cast<RoundTripTrace*>(trace);
    const size_t n = size * count;
    self->m_headerBytes += static_cast<int64_t>(n);
    if (self->m_sentMicros >= 0 && self->m_roundTripMicros < 0)
        self->m_roundTripMicros = steadyMicros() - self->m_sentMicros;
    // The header's empty line, also an interim answer's: what follows it is
    // no header line that grew too long. Only a status line begins another
    // header: the library hands over a chunked body's trailer lines too, but
    // not the empty line that ends them, and such an answer is whole.
    if ((n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n'))
        self->m_headerEnded = true;
    else if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0)
        self->m_headerEnded = false;
    return n;
}

} // namespace Avemo::Http
