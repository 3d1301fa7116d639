/*
 * Creates requests from options the factory only points to; each request copies what it needs
 * during construction.
 */
#include "cli/http/CurlRequestFactory.h"

#include "cli/http/CurlHttpRequest.h"

#include <boost/make_shared.hpp>

namespace Avemo::Http {

boost::shared_ptr<IRequest> CurlRequestFactory::createRequest(const boost::shared_ptr<IEventHandler>& handler,
                                                              int64_t timeoutMillis)
{
    return boost::make_shared<CurlHttpRequest>(*m_options, handler, timeoutMillis);
}

} // namespace Avemo::Http
