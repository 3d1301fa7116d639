/*
 * Shared parts of the abstract HTTP client: sessions that carry a factory, a handler and a
 * time-out into every request they create, a fresh id per request, and body parsing chosen by
 * media type.
 */
#include "suite/http/HttpClient.h"

#include "suite/BoundedJson.h"
#include "suite/Uuid.h"
#include "suite/http/FormPairs.h"
#include "suite/http/MediaType.h"

#include <boost/make_shared.hpp>
#include <boost/property_tree/json_parser.hpp>

namespace Avemo::Http {

boost::shared_ptr<ISession> IFactory::createSession(const boost::shared_ptr<IEventHandler>& handler,
                                                    int64_t timeoutMillis)
{
    // The session keeps a shared pointer to the factory, so the factory lives at least as long as
    // the session.
    return boost::make_shared<DefaultSession>(shared_from_this(), handler, timeoutMillis);
}

DefaultSession::DefaultSession(boost::shared_ptr<IFactory> factory, boost::shared_ptr<IEventHandler> handler,
                               int64_t timeoutMillis)
    : m_factory(std::move(factory)), m_handler(std::move(handler)), m_timeoutMillis(timeoutMillis)
{
}

boost::shared_ptr<IRequest> DefaultSession::createRequest()
{
    return m_factory->createRequest(m_handler, m_timeoutMillis);
}

IRequest::IRequest() : m_requestId(generateUuid()) {}

boost::property_tree::ptree& IResponse::parsedBody()
{
    // The tree is reset first, so a parse that throws leaves it empty and a repeated call never
    // merges with an earlier result.
    m_tree = boost::property_tree::ptree();
    if (isJsonMediaType(contentType())) {
        Avemo::readJsonText(body(), m_tree);
        return m_tree;
    }
    readFormPairs(body(), m_tree);
    return m_tree;
}

} // namespace Avemo::Http
