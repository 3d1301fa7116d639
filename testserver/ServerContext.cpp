/*
 * Builds the state all connections share from a copy of the settings, seeds the loss books with
 * the drop and duplicate intervals, and serialises console notes.
 */
#include "testserver/ServerContext.h"

#include <cstdio>

namespace Avemo::TestServer {

ServerContext::ServerContext(const ServerConfig& settings)
    : config(settings), loss(settings.dropEvery, settings.duplicateEvery)
{
}

void ServerContext::note(const std::string& text)
{
    if (config.quiet) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_consoleMutex);
    std::fputs(text.c_str(), stderr);
    std::fputc('\n', stderr);
}

} // namespace Avemo::TestServer
