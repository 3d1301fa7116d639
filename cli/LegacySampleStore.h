#pragma once
// The legacy HTTP test's sample buffer, reserved once at start-up so that the
// test never has to allocate it mid-run.
#include <cstddef>

namespace Avemo::Kestrun {

constexpr size_t LegacySampleStoreBytes = 51244;

// Reserves the store; false when the memory cannot be had.
bool reserveLegacySampleStore();
// The reserved store (uninitialised), or null before reserveLegacySampleStore.
void* legacySampleStore();

} // namespace Avemo::Kestrun
