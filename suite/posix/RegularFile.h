#pragma once
// Every file the program reads from disk (the local configuration, the
// settings file, a CA bundle, supplemental data, /proc/stat) is opened here.
// A name can stand for something that is no file of data: a FIFO blocks
// open() until some writer comes (for ever, if none does), a device such as
// /dev/zero never ends, a directory or socket has nothing to read. Such a
// name is refused at once, with the reason, before anything waits on it.
#include <cstddef>
#include <string>

namespace Avemo::Posix {

// A regular file opened for reading, or why not.
struct RegularFile {
    int descriptor = -1; // open, blocking, close-on-exec; -1 when refused
    int error = 0;       // the system's error number when open() itself failed, else 0
    // Empty when opened; otherwise what follows the file's name in a message:
    // "cannot be read: Permission denied", "is not a regular file (a FIFO)".
    std::string problem;
};

// Opens path for reading without waiting on it: O_NONBLOCK for the open(),
// then fstat() of what was opened (a symbolic link is followed and its target
// judged), and only a regular file is kept. The caller closes the descriptor.
RegularFile openRegularFile(const std::string& path);

// The content of a regular file, or why it cannot be had.
struct FileText {
    std::string text;    // the whole file; empty when problem is set
    int error = 0;       // as RegularFile::error, also for a failed read()
    std::string problem; // as RegularFile::problem, or "is larger than the limit of N bytes"
};

// Reads a regular file whole, refusing one of more than limit bytes without
// reading more than one byte past the limit.
FileText readRegularFile(const std::string& path, size_t limit);

} // namespace Avemo::Posix
