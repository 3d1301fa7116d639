/*
 * Defines error values that carry a code, a subcode, a message and a chain of causes, with
 * conversions from errno and getaddrinfo codes. Constructors that take causes copy them into
 * shared nodes; the first node is also kept as the single cause. describe joins the message with
 * its causes' descriptions, and the log helpers write that text together with the subcode.
 */
#include "suite/Error.h"

#include "suite/Logger.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>

namespace Avemo {

Error::Error() : m_code(NoError), m_subcode(0) {}

Error::Error(int code, std::string message) : m_code(code), m_subcode(0), m_message(std::move(message)) {}

Error::Error(int code, int subcode, std::string message)
    : m_code(code), m_subcode(subcode), m_message(std::move(message))
{
}

Error::Error(int code, std::string message, const Error& cause) : Error(code, 0, std::move(message), cause) {}

Error::Error(int code, int subcode, std::string message, const Error& cause)
    : m_code(code), m_subcode(subcode), m_message(std::move(message)), m_cause(boost::make_shared<Error>(cause))
{
    // A single cause is also the only entry of the cause list, so describeCauses treats both cause
    // constructors alike.
    m_causes.push_back(m_cause);
}

Error::Error(int code, std::string message, const std::vector<Error>& causes)
    : m_code(code), m_subcode(0), m_message(std::move(message))
{
    for (const Error& e : causes)
        m_causes.push_back(boost::make_shared<Error>(e));
    if (!m_causes.empty())
        m_cause = m_causes.front();
}

Error Error::fromErrno(int errnum)
{
    // errno 0 gives code 29 with a fixed text instead of the system's text.
    if (errnum == 0)
        return Error(29, 0, "Unknown error");
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    // The errno value travels as the subcode, under code 25.
    return Error(25, errnum, text);
}

Error Error::fromLastErrno() { return fromErrno(errno); }

Error Error::fromGaiError(int rc)
{
    // EAI_SYSTEM means the real cause is in errno, so the result comes from fromLastErrno.
    if (rc == EAI_SYSTEM)
        return fromLastErrno();
    if (rc == 0)
        return Error(29, 0, "Unknown error");
    return Error(26, rc, gai_strerror(rc));
}

bool Error::operator==(const Error& other) const
{
    // Causes take no part in equality.
    return m_code == other.m_code && m_subcode == other.m_subcode && m_message == other.m_message;
}

std::string Error::describeCauses() const
{
    std::string causes;
    for (const boost::shared_ptr<Error>& cause : m_causes) {
        if (!cause)
            continue;
        // A cause that repeats this message is replaced by its own causes, so a chain of wrappers
        // with one message prints it once; empty texts and texts equal to the message are dropped.
        const std::string text = cause->m_message == m_message ? cause->describeCauses() : cause->describe();
        if (text.empty() || text == m_message)
            continue;
        causes += (causes.empty() ? "" : "; ") + text;
    }
    return causes;
}

std::string Error::describe() const
{
    const std::string causes = describeCauses();
    if (causes.empty())
        return m_message;
    if (m_message.empty())
        return causes;
    const bool open = m_message.size() >= 2 && m_message.compare(m_message.size() - 2, 2, ": ") == 0;
    // A message that is a whole sentence ("Timeout occurred in connect.")
    // is followed by its cause as the next one.
    const bool sentence = m_message.back() == '.';
    // Examples: "Timeout occurred in connect." with cause "refused" gives "Timeout occurred in
    // connect. refused"; "Failed: " is followed directly by the cause; "Cannot open socket" gets
    // ": " before it.
    return m_message + (open ? "" : sentence ? " " : ": ") + causes;
}

namespace {

// The context before ": [subcode]", without a colon of its own at its end
// ("Failed to resolve host x: "), which would otherwise be doubled.
std::string logContext(const std::string& context, const char* fallback)
{
    std::string text = context;
    // "Failed to resolve host x: " becomes "Failed to resolve host x", and a context made only of
    // blanks and colons falls back to the given word.
    while (!text.empty() && (text.back() == ' ' || text.back() == ':'))
        text.pop_back();
    return text.empty() ? std::string(fallback) : text;
}

} // namespace

void Error::logWarning(const std::string& context) const
{
    AVEMO_LOG(LogWarning, "%s: [%d] %s", logContext(context, "Warning").c_str(), m_subcode, describe().c_str());
}

void Error::logError(const std::string& context) const
{
    AVEMO_LOG(LogError, "%s: [%d] %s", logContext(context, "Error").c_str(), m_subcode, describe().c_str());
}

} // namespace Avemo
