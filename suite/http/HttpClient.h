#pragma once
// The abstract HTTP client. The engine sees only these interfaces; the
// command-line client supplies the one implementation. A request runs
// asynchronously and reports exactly one response per execution to its
// handler, also when the transfer fails.
#include "suite/Error.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

namespace Avemo::Http {

class IRequest;
class IResponse;
class ISession;

class IEventHandler {
public:
    // Called once per execution, on the request's own thread.
    virtual void onComplete(const std::string& requestId, const boost::shared_ptr<IResponse>& response) = 0;
    virtual ~IEventHandler() = default;
};

class IFactory : public boost::enable_shared_from_this<IFactory> {
public:
    virtual ~IFactory() = default;
    virtual boost::shared_ptr<IRequest> createRequest(const boost::shared_ptr<IEventHandler>& handler,
                                                      int64_t timeoutMillis) = 0;
    // Throws boost::bad_weak_ptr when the factory is not owned by a shared pointer.
    virtual boost::shared_ptr<ISession> createSession(const boost::shared_ptr<IEventHandler>& handler,
                                                      int64_t timeoutMillis);
};

class ISession {
public:
    virtual ~ISession() = default;
    virtual boost::shared_ptr<IRequest> createRequest() = 0;
};

class DefaultSession : public ISession {
public:
    DefaultSession(boost::shared_ptr<IFactory> factory, boost::shared_ptr<IEventHandler> handler,
                   int64_t timeoutMillis);
    boost::shared_ptr<IRequest> createRequest() override;

private:
    boost::shared_ptr<IFactory> m_factory;
    boost::shared_ptr<IEventHandler> m_handler;
    int64_t m_timeoutMillis;
};

enum HttpMethod : int { MethodGet = 0, MethodPost = 1 };

// What the peer of a request acknowledged (TCP) of the bytes the request
// sent, over every connection it used while counting: read from the kernel
// when asked, from any thread, also once the request is gone.
class IAcknowledgedBytes {
public:
    virtual ~IAcknowledgedBytes() = default;
    // -1 when the kernel does not tell.
    virtual int64_t total() = 0;
};

class IRequest {
public:
    IRequest();
    virtual bool isValid() = 0;
    virtual ~IRequest() = default;
    virtual void execute() = 0;
    virtual bool setUrl(const std::string& url) = 0;
    virtual bool setMethod(int method) = 0;
    virtual bool setPostData(const std::string& body, const std::string& contentType) = 0;
    virtual bool setMaxResponseSize(int bytes) = 0;
    // Lets later executions of this request reuse its connection, until the
    // peer closes it. Otherwise every transfer has a connection of its own.
    // A request that cannot keep one ignores this.
    virtual void keepConnection() {}
    // Performs the transfer on the calling thread: the handler has the
    // response before this returns. Transfers made one after the other so
    // hand nothing over between threads. A request that cannot runs the
    // transfer as execute() does.
    virtual void executeHere() { execute(); }
    // The time-out of the transfers that follow, in milliseconds (at least
    // 1); false when it cannot be changed.
    virtual bool setTimeout(int64_t timeoutMillis)
    {
        (void)timeoutMillis;
        return false;
    }
    // From now on, counts what the peer acknowledges over each connection
    // of this request; a connection then closed while bytes of it are still
    // unacknowledged (a transfer given up) ends in a reset, so that nothing
    // of it goes on over the link afterwards. Empty when the request cannot
    // count.
    virtual boost::shared_ptr<IAcknowledgedBytes> countAcknowledged() { return {}; }

    const std::string& requestId() const { return m_requestId; }

private:
    std::string m_requestId;
};

class IResponse {
public:
    virtual ~IResponse() = default;
    // True when the transfer finished without a transport error; an HTTP
    // error status is still ok.
    virtual bool isOk() = 0;
    virtual long statusCode() = 0;
    virtual const std::string& body() = 0;
    // JSON for the media type "application/json" (any case, any
    // parameters), otherwise key=value pairs separated by '&'
    // with their values decoded (readFormPairs). Throws on a body that cannot
    // be read (the JSON reader's parse error, FormPairsError); the tree is
    // then empty.
    virtual boost::property_tree::ptree& parsedBody();
    virtual std::string contentType() = 0;
    virtual Avemo::Error error() = 0;
    // Microseconds from the request going out to the answer's first byte,
    // without setting up the connection: the request's own round trip. -1
    // when not known.
    virtual int64_t firstByteMicros() { return -1; }

private:
    boost::property_tree::ptree m_tree;
};

} // namespace Avemo::Http
