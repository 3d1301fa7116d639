#pragma once
// The socket transfer-flag byte. Reads and writes honour WaitAll, Trunc and
// MsgMore only when their caller asks for flags; NoDelay acts at open;
// SchedRt is for the kernel accelerator alone.
#include <cstdint>

namespace Avemo::TransferFlags {

inline constexpr uint8_t WaitAll = 1; // TCP reads pass MSG_WAITALL
inline constexpr uint8_t Trunc = 2;   // TCP reads pass MSG_TRUNC: only counted, not copied
inline constexpr uint8_t MsgMore = 4; // TCP writes pass MSG_MORE
inline constexpr uint8_t NoDelay = 8; // open sets TCP_NODELAY
inline constexpr uint8_t SchedRt = 16;

} // namespace Avemo::TransferFlags
