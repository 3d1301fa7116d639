/*
 * Builds the starting read and write sizes from the configured block size, which is clamped to
 * [1480, 1048576] before it becomes the ceiling.
 */
#include "suite/stages/AdaptiveSize.h"

#include <algorithm>

namespace Avemo {

namespace {

uint32_t clampBlockSize(uint32_t blockSize)
{
    return std::clamp(blockSize, AdaptiveSize::SmallestSize, AdaptiveSize::LargestSize);
}

} // namespace

AdaptiveSize AdaptiveSize::forDownload(uint32_t blockSize, uint32_t initialReadSize)
{
    uint32_t limit = DefaultReadLimit;
    uint32_t size = initialReadSize;
    if (blockSize != 0) {
        limit = clampBlockSize(blockSize);
        // For example, a block size of 2000 gives a ceiling of 2000 and a start of min(4096, 2000)
        // = 2000; with 0, the initial size stays as given even above 32768.
        size = std::min(size, limit);
    }
    return AdaptiveSize(size, SmallestSize, limit, ReadGrowth, ReadShrink);
}

AdaptiveSize AdaptiveSize::forUpload(uint32_t blockSize)
{
    const uint32_t sendBuffer = blockSize == 0 ? DefaultSendBuffer : clampBlockSize(blockSize);
    // A block size of 500 is clamped to 1480, so both the ceiling and the first chunk are 1480.
    return AdaptiveSize(std::min(InitialChunk, sendBuffer), SmallestSize, sendBuffer, ChunkGrowth, ChunkShrink);
}

} // namespace Avemo
