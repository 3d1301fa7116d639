#include "suite/http/HttpClient.h"

#include "suite/BoundedJson.h"
#include "suite/Uuid.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/make_shared.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <sstream>

namespace Avemo::Http {

boost::shared_ptr<ISession> IFactory::createSession(const boost::shared_ptr<IEventHandler>& handler,
                                                    int64_t timeoutMillis)
{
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
    m_tree = boost::property_tree::ptree();
    if (contentType() == "application/json") {
        Avemo::readJsonText(body(), m_tree);
        return m_tree;
    }
    std::string pairs = body();
    boost::replace_all(pairs, "&", " ");
    std::istringstream words(pairs);
    std::string word;
    while (words >> word) {
        boost::replace_all(word, "=", " ");
        std::istringstream parts(word);
        std::string key;
        std::string value;
        parts >> key >> value;
        // A word without '=' gives its key an empty value.
        m_tree.put(boost::property_tree::ptree::path_type(key, '.'), value);
    }
    return m_tree;
}

} // namespace Avemo::Http
