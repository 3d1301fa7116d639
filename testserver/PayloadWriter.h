#pragma once
// Writes download payload from the prepared buffer with large sends, paced
// by --rate-mbit and cut off by --reset-after-bytes. Shared by the line
// protocol's DOWNLOAD and the HTTP download resource.
#include "testserver/ServerContext.h"

#include <cstdint>

namespace Avemo::TestServer {

enum class PayloadEnd { Done, ClientGone, SendTimeout, Stopped, ResetLimit };

// transferBytes: the connection's payload bytes so far, for the reset knob;
// sent: bytes written by this call. Both are raised as bytes go out.
PayloadEnd writePayload(ServerContext& context, int fd, int64_t size, int64_t& transferBytes, int64_t& sent);

} // namespace Avemo::TestServer
