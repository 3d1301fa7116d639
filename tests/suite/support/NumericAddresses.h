#pragma once
// An address list made from numeric address texts, without asking a name
// server: for tests of anything that walks a ResolvedAddresses.
#include "suite/ResolvedAddresses.h"

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

namespace KestrunTest {

// The entries in the given order ("127.0.0.1", "::1", ...). The list comes
// from getaddrinfo, so ResolvedAddresses frees it as it would any other.
boost::shared_ptr<Avemo::ResolvedAddresses> numericAddresses(const std::vector<std::string>& texts);

// The same list as a raw getaddrinfo result, for fakes of getAddrInfo.
addrinfo* numericAddressList(const std::vector<std::string>& texts);

} // namespace KestrunTest
