#pragma once
// A program started with descriptor 0, 1 or 2 closed would hand that number
// to the first file or socket it opens, and its own output would then go
// into that socket. Holding the three open before anything else opens a
// descriptor keeps the output where the caller sent it, or nowhere.

namespace Avemo::CLI {

// Opens each closed descriptor of 0, 1 and 2 on /dev/null (read-only for 0,
// write-only for 1 and 2); where /dev/null is missing, on the root folder,
// which no write succeeds on, so that a lost result is reported as such.
// Async-signal-safe system calls only; usable before static initialisation.
void holdStandardDescriptors();

} // namespace Avemo::CLI
