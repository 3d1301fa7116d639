#pragma once
// The client of the optional kernel accelerator device "/dev/kestrun". A
// download or upload stage hands it the command line as it would write it
// to the socket, the connected socket's descriptor and the transfer
// parameters; the device then moves the payload inside the kernel, and the
// client only polls it for the number of bytes moved, ten times a second,
// until the stage stops.
//
// One object serves one transfer and runs on the stage's worker thread;
// another thread ends the polling by stopping or closing the stage. The
// device's system calls go through IAcceleratorDevice.
#include "suite/AcceleratorDevice.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace Avemo {

class Stage;

class KernelAccelerator {
public:
    static constexpr const char* DevicePath = "/dev/kestrun";
    // Linux ioctl numbers: read-write, type 0xDD, size field 4.
    static constexpr unsigned long ApiLevelRequest = 0xC004DD02;
    static constexpr unsigned long DownloadRequest = 0xC004DD0A;
    static constexpr unsigned long UploadRequest = 0xC004DD14;
    static constexpr int ApiLevel = 102;
    static constexpr size_t MaxCommandBytes = 256;
    static constexpr size_t RequestBlockSize = 284;
    static constexpr int64_t PollIntervalMicros = 100000;
    static constexpr int ReadFailedCode = 25;

    using RequestBlock = std::array<uint8_t, RequestBlockSize>;

    KernelAccelerator(Stage& stage, std::vector<uint8_t> command, int64_t transferSize, int bufferSize,
                      int socketDescriptor);
    ~KernelAccelerator();
    KernelAccelerator(const KernelAccelerator&) = delete;
    KernelAccelerator& operator=(const KernelAccelerator&) = delete;

    // The device, opened and checked (API level 102): a descriptor, or -1.
    static int open();
    // Whether a usable device is there: opened, checked and closed again;
    // logs "Detected kernel accelerator module." when it is.
    static bool probe();
    // True once the device took the transfer (the stage has then finished
    // or failed through it); false when the stage must move the bytes
    // itself.
    bool run();
    void close();

    // The request block, little-endian: the command (zero-padded to 256
    // bytes), its length, the low 32 bits of the transfer size, the
    // receive or send flags, the buffer size, the socket descriptor, and
    // the scheduling priority and policy.
    static RequestBlock requestBlock(const std::vector<uint8_t>& command, int64_t transferSize, int bufferSize,
                                     int socketDescriptor, uint8_t transferFlags);

private:
    // Reads counts until the stage stops or a read fails; a count is used
    // only once all four of its bytes have arrived.
    void poll();

    Stage& m_stage;
    std::vector<uint8_t> m_command;
    int64_t m_transferSize;
    int m_bufferSize;
    int m_socketDescriptor;
    int m_deviceDescriptor = -1; // -1: not open
    std::atomic<int> m_active{0};
};

} // namespace Avemo
