#include "cli/LegacySampleStore.h"

#include <atomic>
#include <new>

namespace Avemo::Kestrun {

namespace {
// Kept for the whole run and never freed.
std::atomic<void*> g_store{nullptr};
} // namespace

bool reserveLegacySampleStore()
{
    if (g_store.load() == nullptr)
        g_store = ::operator new(LegacySampleStoreBytes, std::nothrow);
    return g_store.load() != nullptr;
}

void* legacySampleStore() { return g_store.load(); }

} // namespace Avemo::Kestrun
