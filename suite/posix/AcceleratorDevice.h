#pragma once
// The kernel's side of the accelerator device: the plain system calls.
#include "suite/AcceleratorDevice.h"

namespace Avemo::Posix {

class AcceleratorDevice : public IAcceleratorDevice {
public:
    int open(const char* path, int flags) override;
    int ioctl(int descriptor, unsigned long request, void* argument) override;
    ssize_t read(int descriptor, void* buffer, size_t length) override;
    int close(int descriptor) override;
    void pause(int64_t micros) override;
};

} // namespace Avemo::Posix
