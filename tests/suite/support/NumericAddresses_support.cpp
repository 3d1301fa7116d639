#include "suite/support/NumericAddresses.h"

#include <boost/make_shared.hpp>
#include <cstring>
#include <stdexcept>

namespace KestrunTest {

addrinfo* numericAddressList(const std::vector<std::string>& texts)
{
    addrinfo* head = nullptr;
    addrinfo** tail = &head;
    for (const std::string& text : texts) {
        addrinfo hints;
        std::memset(&hints, 0, sizeof hints);
        hints.ai_flags = AI_NUMERICHOST;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* one = nullptr;
        if (getaddrinfo(text.c_str(), nullptr, &hints, &one) != 0) {
            if (head)
                freeaddrinfo(head);
            throw std::invalid_argument("not a numeric address: " + text);
        }
        // freeaddrinfo frees entry by entry (it must accept any sublist of a
        // result), so chained results are freed as one list.
        *tail = one;
        while (*tail)
            tail = &(*tail)->ai_next;
    }
    return head;
}

boost::shared_ptr<Avemo::ResolvedAddresses> numericAddresses(const std::vector<std::string>& texts)
{
    return boost::make_shared<Avemo::ResolvedAddresses>(numericAddressList(texts));
}

} // namespace KestrunTest
