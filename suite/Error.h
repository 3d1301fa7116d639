#pragma once
// Errors that a component survives travel as values. Code 30 means no error.
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

namespace Avemo {

class Error {
public:
    static constexpr int NoError = 30;

    Error();
    Error(int code, std::string message);
    Error(int code, int subcode, std::string message);
    Error(int code, std::string message, const Error& cause);
    Error(int code, int subcode, std::string message, const Error& cause);
    Error(int code, std::string message, const std::vector<Error>& causes);

    static Error fromErrno(int errnum);
    static Error fromLastErrno();
    static Error fromGaiError(int rc);

    bool isError() const { return m_code != NoError; }
    bool operator==(const Error& other) const;

    int code() const { return m_code; }
    int subcode() const { return m_subcode; }
    const std::string& message() const { return m_message; }
    const boost::shared_ptr<Error>& cause() const { return m_cause; }
    const std::vector<boost::shared_ptr<Error>>& causes() const { return m_causes; }

    // The message followed by what caused it, as a user reads it: a message
    // ending in ": " is followed by its cause directly ("Cannot read: " and
    // "Connection reset by peer"), any other one by ": " and the cause; each
    // cause is described the same way, several are joined with "; ", and a
    // cause with the same message (a wrapper of the same failure at another
    // layer) is not said twice: only what caused it follows.
    std::string describe() const;

    // "context: [subcode] " and describe(), the causes included. A context
    // that already ends in a colon gets no second one.
    void logWarning(const std::string& context) const;
    void logError(const std::string& context) const;

private:
    // What the causes say, joined with "; "; empty when they add nothing.
    std::string describeCauses() const;

    int m_code;
    int m_subcode;
    std::string m_message;
    boost::shared_ptr<Error> m_cause;
    std::vector<boost::shared_ptr<Error>> m_causes;
};

} // namespace Avemo
