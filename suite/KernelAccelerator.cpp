/*
 * Hands a download or upload to the kernel device. open checks the device's API level,
 * requestBlock packs the command and parameters, and run issues the ioctl and then polls byte
 * counts into the stage until it stops. run opens the device descriptor when needed and closes it
 * again on each path after the ioctl; the destructor closes whatever is still open.
 */
#include "suite/KernelAccelerator.h"

#include "suite/Error.h"
#include "suite/Logger.h"
#include "suite/TransferFlags.h"
#include "suite/config/Stage.h"
#include "suite/stages/Stage.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace Avemo {

namespace {

constexpr uint32_t WaitAllFlag = 0x100;  // MSG_WAITALL
constexpr uint32_t MsgMoreFlag = 0x8000; // MSG_MORE
constexpr int32_t RealTimePriority = 5;
constexpr int32_t RoundRobinPolicy = 2; // SCHED_RR
constexpr int32_t UnchangedPolicy = -1;

// Writes value least significant byte first. Each caller's offset plus four stays inside the
// 284-byte block, and the last one starts at 280.
void putLittleEndian(KernelAccelerator::RequestBlock& block, size_t offset, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i)
        block[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

} // namespace

KernelAccelerator::KernelAccelerator(Stage& stage, std::vector<uint8_t> command, int64_t transferSize,
                                     int bufferSize, int socketDescriptor)
    : m_stage(stage),
      m_command(std::move(command)),
      m_transferSize(transferSize),
      m_bufferSize(bufferSize),
      m_socketDescriptor(socketDescriptor)
{
}

KernelAccelerator::~KernelAccelerator() { close(); }

int KernelAccelerator::open()
{
    const boost::shared_ptr<IAcceleratorDevice> device = acceleratorDevice();
    const int descriptor = device->open(DevicePath, O_RDONLY);
    if (descriptor < 0)
        return -1; // no device: nothing to say
    // The query passes no argument. A negative result is a failure with errno set, and any other
    // value is the level itself, which must equal ApiLevel or the descriptor is closed.
    const int level = device->ioctl(descriptor, ApiLevelRequest, nullptr);
    if (level < 0) {
        const int error = errno;
        AVEMO_LOG(LogWarning, "Failed to query kernel module api level (%d): %s", level, std::strerror(error));
        device->close(descriptor);
        return -1;
    }
    if (level != ApiLevel) {
        AVEMO_LOG(LogWarning, "Kernel module version %d, expected %d.", level, ApiLevel);
        device->close(descriptor);
        return -1;
    }
    return descriptor;
}

bool KernelAccelerator::probe()
{
    const int descriptor = open();
    if (descriptor < 0)
        return false;
    AVEMO_LOG(LogInfo, "Detected kernel accelerator module.");
    acceleratorDevice()->close(descriptor);
    return true;
}

void KernelAccelerator::close()
{
    if (m_deviceDescriptor < 0)
        return;
    acceleratorDevice()->close(m_deviceDescriptor);
    m_deviceDescriptor = -1;
}

KernelAccelerator::RequestBlock KernelAccelerator::requestBlock(const std::vector<uint8_t>& command,
                                                                int64_t transferSize, int bufferSize,
                                                                int socketDescriptor, uint8_t transferFlags)
{
    RequestBlock block{};
    // A longer command is cut to 256 bytes here. The rest of the 256-byte area stays zero from the
    // value-initialised block.
    const size_t length = std::min(command.size(), MaxCommandBytes);
    std::copy(command.begin(), command.begin() + static_cast<std::ptrdiff_t>(length), block.begin());
    // MSG_MORE replaces MSG_WAITALL rather than joining it.
    uint32_t flags = 0;
    if (transferFlags & TransferFlags::MsgMore)
        flags = MsgMoreFlag;
    else if (transferFlags & TransferFlags::WaitAll)
        flags = WaitAllFlag;
    const bool realTime = (transferFlags & TransferFlags::SchedRt) != 0;
    putLittleEndian(block, 256, static_cast<uint32_t>(length));
    // Only the low 32 bits are sent, so a transferSize of 0x100000001 is written as 1.
    putLittleEndian(block, 260, static_cast<uint32_t>(static_cast<uint64_t>(transferSize)));
    putLittleEndian(block, 264, flags);
    putLittleEndian(block, 268, static_cast<uint32_t>(bufferSize));
    putLittleEndian(block, 272, static_cast<uint32_t>(socketDescriptor));
    putLittleEndian(block, 276, static_cast<uint32_t>(realTime ? RealTimePriority : 0));
    putLittleEndian(block, 280, static_cast<uint32_t>(realTime ? RoundRobinPolicy : UnchangedPolicy));
    return block;
}

bool KernelAccelerator::run()
{
    // The configured type: the primer runs the download's code, and its
    // stage object calls itself a download too.
    const int32_t type = m_stage.config().type;
    if (type != Config::StageType::Download && type != Config::StageType::Upload) {
        AVEMO_LOG(LogWarning, "Invalid kernel acceleration stage type.");
        return false;
    }
    if (m_socketDescriptor < 0) {
        AVEMO_LOG(LogWarning, "Missing socket file descriptor.");
        return false;
    }
    // Once a transfer was handed over, m_active stays 1, so a second run on the same object
    // returns false.
    if (m_active.load() != 0) {
        AVEMO_LOG(LogWarning, "Reusing active/previously active instance not supported.");
        return false;
    }
    if (m_command.size() > MaxCommandBytes) {
        AVEMO_LOG(LogWarning, "Command too large.");
        return false;
    }
    // A descriptor that is still open is reused. A missing or mismatched device makes run return
    // false, so the stage moves the bytes itself.
    if (m_deviceDescriptor < 0) {
        m_deviceDescriptor = open();
        if (m_deviceDescriptor < 0)
            return false;
    }

    RequestBlock block = requestBlock(m_command, m_transferSize, m_bufferSize, m_socketDescriptor,
                                      m_stage.config().transferFlags);
    const unsigned long request = type == Config::StageType::Download ? DownloadRequest : UploadRequest;
    const int result = acceleratorDevice()->ioctl(m_deviceDescriptor, request, block.data());
    if (result < 0) {
        const int error = errno;
        AVEMO_LOG(LogWarning, "Kernel module ioctl failed (%d): %d", result, error);
        close();
        return false;
    }
    // From here run returns true whatever poll ends with, because the stage has finished or
    // reported its error through poll.
    m_active.store(1);
    poll();
    close();
    return true;
}

void KernelAccelerator::poll()
{
    const boost::shared_ptr<IAcceleratorDevice> device = acceleratorDevice();
    // The four bytes of one count may arrive over several reads; have holds how many are already
    // in count.
    uint8_t count[4];
    size_t have = 0;
    while (m_stage.isRunning()) {
        device->pause(PollIntervalMicros);
        const ssize_t n = device->read(m_deviceDescriptor, count + have, sizeof(count) - have);
        if (n <= 0) {
            const int error = errno;
            // A read that ends after the stage stopped is taken as the stop, not as an error.
            if (!m_stage.isRunning())
                break; // stopped meanwhile: the read's end is the stop's
            m_stage.onError(Error(ReadFailedCode, static_cast<int>(n), "read failed", Error::fromErrno(error)));
            return;
        }
        have += static_cast<size_t>(n);
        if (have < sizeof(count))
            continue; // the rest of this count comes with the next read
        have = 0;
        int32_t moved;
        // The count is copied in host byte order. Each complete count is added to the stage and
        // reported as progress.
        std::memcpy(&moved, count, sizeof(moved));
        m_stage.countBytes(moved);
        m_stage.onProgress(false);
    }
    // This is reached only when the loop ends. A failed read returns after onError without calling
    // finish.
    m_stage.finish();
}

} // namespace Avemo
