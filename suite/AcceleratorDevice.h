#pragma once
// The system calls the kernel accelerator client makes on its device, as
// one interface: the system's by default, a scripted or stand-in device in
// tests. Each call has the meaning and result of the system call it is
// named after and sets errno the same way.
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace Avemo {

class IAcceleratorDevice {
public:
    virtual ~IAcceleratorDevice() = default;
    // A descriptor (0 or more), or -1.
    virtual int open(const char* path, int flags) = 0;
    // argument: the request's one pointer argument, or null for none.
    virtual int ioctl(int descriptor, unsigned long request, void* argument) = 0;
    virtual ssize_t read(int descriptor, void* buffer, size_t length) = 0;
    virtual int close(int descriptor) = 0;
    // The pause between two polls of the device.
    virtual void pause(int64_t micros) = 0;
};

// The device every accelerator client uses; the system's unless a test
// installed another. Read and replaced atomically; never destroyed while
// the process runs, since detached stage threads may still hold it.
boost::shared_ptr<IAcceleratorDevice> acceleratorDevice();
// Installs a device; an empty pointer puts the system's back.
void setAcceleratorDevice(boost::shared_ptr<IAcceleratorDevice> device);

} // namespace Avemo
