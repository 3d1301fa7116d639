#include "suite/posix/AcceleratorDevice.h"

#include <boost/make_shared.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>
#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

namespace Avemo {

namespace Posix {

// O_NONBLOCK for the open() alone: a FIFO in the device's place would hold
// it until some writer came, and every suite probes the device when it is
// made. What was opened is then used as asked.
int AcceleratorDevice::open(const char* path, int flags)
{
    const int descriptor = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor >= 0 && (flags & O_NONBLOCK) == 0) {
        const int now = ::fcntl(descriptor, F_GETFL);
        if (now >= 0)
            ::fcntl(descriptor, F_SETFL, now & ~O_NONBLOCK);
    }
    return descriptor;
}

int AcceleratorDevice::ioctl(int descriptor, unsigned long request, void* argument)
{
    return ::ioctl(descriptor, request, argument);
}

ssize_t AcceleratorDevice::read(int descriptor, void* buffer, size_t length)
{
    ssize_t n;
    do {
        n = ::read(descriptor, buffer, length);
    } while (n < 0 && errno == EINTR);
    return n;
}

int AcceleratorDevice::close(int descriptor) { return ::close(descriptor); }

void AcceleratorDevice::pause(int64_t micros)
{
    if (micros <= 0)
        return;
    timespec left{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace Posix

namespace {

// Never destroyed: detached stage threads may poll the device at exit.
boost::shared_ptr<IAcceleratorDevice>& systemDevice()
{
    static auto* const device = new boost::shared_ptr<IAcceleratorDevice>(boost::make_shared<Posix::AcceleratorDevice>());
    return *device;
}

boost::shared_ptr<IAcceleratorDevice>* installed()
{
    static auto* const holder = new boost::shared_ptr<IAcceleratorDevice>(systemDevice());
    return holder;
}

} // namespace

boost::shared_ptr<IAcceleratorDevice> acceleratorDevice() { return boost::atomic_load(installed()); }

void setAcceleratorDevice(boost::shared_ptr<IAcceleratorDevice> device)
{
    if (!device)
        device = systemDevice();
    // The previous device is released here, after the exchange.
    boost::shared_ptr<IAcceleratorDevice> previous = boost::atomic_exchange(installed(), std::move(device));
}

} // namespace Avemo
