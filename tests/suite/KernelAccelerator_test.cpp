// The kernel accelerator client against a scripted device (what it sends,
// in which order, and how it reads the counts) and against a stand-in device
// that really moves the bytes on the socket it is given, beside the
// reference test server.
#include "suite/KernelAccelerator.h"

#include "common/ServerProcess.h"
#include "common/TestCertificates.h"
#include "common/Within.h"
#include "suite/AcceleratorDevice.h"
#include "suite/posix/AcceleratorDevice.h"
#include "suite/stages/StageDownloadTCP.h"
#include "suite/stages/StageUploadTCP.h"
#include "suite/stages/TransferHarness.h"
#include "support/LogCapture.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Avemo::KernelAccelerator;
using TransferTest::Harness;
namespace StageType = Avemo::Config;

// Puts the system's device back when a test ends.
class DeviceInstalled {
public:
    // Installing through a member means the destructor's reset to null runs even when a failed
    // assertion leaves the test early, so the next test never sees this device.
    explicit DeviceInstalled(boost::shared_ptr<Avemo::IAcceleratorDevice> device)
    {
        Avemo::setAcceleratorDevice(std::move(device));
    }
    ~DeviceInstalled() { Avemo::setAcceleratorDevice(nullptr); }
};

// A device that answers as the test says and records every call.
class ScriptedDevice : public Avemo::IAcceleratorDevice {
public:
    // One scripted answer to read(): a result of 0 or below is returned as it is, with errno set
    // to error; a positive result hands out bytes.
    struct Read {
        std::vector<uint8_t> bytes; // handed out when result is above 0
        ssize_t result;
        int error = 0;
    };
    // Puts the four bytes of n in host byte order, the form in which the client reads a count.
    static Read count(int32_t n)
    {
        Read read{std::vector<uint8_t>(4), 4};
        std::memcpy(read.bytes.data(), &n, 4);
        return read;
    }
    // A piece of a count, or a whole one, whose result is its own length.
    static Read part(std::vector<uint8_t> bytes) { return Read{bytes, static_cast<ssize_t>(bytes.size())}; }
    // A failure or end of stream, with no bytes.
    static Read end(ssize_t result, int error) { return Read{{}, result, error}; }

    // Records the path and whether it was opened read-only, then answers openResult with errno set
    // to openError.
    int open(const char* path, int flags) override
    {
        calls.push_back(std::string("open ") + path + ((flags & O_ACCMODE) == O_RDONLY ? " read-only" : " other"));
        errno = openError;
        return openResult;
    }
    // Records the descriptor, the request in hex and whether a block came with it. An API-level
    // query answers apiLevel. Any other request copies the block into `block` for the test to
    // inspect, then answers transferResult.
    int ioctl(int descriptor, unsigned long request, void* argument) override
    {
        char text[64];
        // %#lx prints a request as, for example, 0xc004dd02, which is the form the tests compare
        // against.
        std::snprintf(text, sizeof text, "ioctl %d %#lx%s", descriptor, request, argument ? " block" : "");
        calls.push_back(text);
        if (request == KernelAccelerator::ApiLevelRequest) {
            errno = apiError;
            return apiLevel;
        }
        if (argument)
            std::memcpy(block.data(), argument, block.size());
        errno = transferError;
        return transferResult;
    }
    // Once the queue is empty, it answers 0 with errno 0, as at end of file.
    ssize_t read(int descriptor, void* buffer, size_t length) override
    {
        calls.push_back("read " + std::to_string(descriptor) + " " + std::to_string(length));
        if (reads.empty()) {
            errno = 0;
            return 0;
        }
        const Read next = reads.front();
        reads.pop_front();
        // afterLastRead runs as the last scripted answer is taken, so a test can stop the stage
        // and have the client's loop end right after consuming that answer.
        if (reads.empty() && afterLastRead)
            afterLastRead();
        errno = next.error;
        if (next.result <= 0)
            return next.result;
        // A scripted piece must fit the length the client asked for, which shows that the client
        // asks only for the part of a count still missing.
        EXPECT_LE(next.bytes.size(), length);
        std::memcpy(buffer, next.bytes.data(), std::min(length, next.bytes.size()));
        return next.result;
    }
    int close(int descriptor) override
    {
        calls.push_back("close " + std::to_string(descriptor));
        return 0;
    }
    // A pause is only recorded, not slept, so scripted runs take no real time.
    void pause(int64_t micros) override { calls.push_back("pause " + std::to_string(micros)); }

    // rfind(prefix, 0) == 0 is a prefix test: for example, "close" counts every close whatever its
    // descriptor.
    size_t countOf(const std::string& prefix) const
    {
        size_t n = 0;
        for (const auto& call : calls)
            n += call.rfind(prefix, 0) == 0;
        return n;
    }

    // The default descriptor 7 and the accepted API level let open succeed unless a test changes
    // them; the expected call strings rely on descriptor 7.
    int openResult = 7;
    int openError = 0;
    int apiLevel = KernelAccelerator::ApiLevel;
    int apiError = 0;
    int transferResult = 0;
    int transferError = 0;
    std::deque<Read> reads;
    std::function<void()> afterLastRead;
    std::vector<std::string> calls;
    // Holds the last request block sent with a transfer ioctl.
    KernelAccelerator::RequestBlock block{};
};

// Reads four bytes low byte first, whatever the host order: the bytes 00 F2 05 2A give 0x2A05F200,
// which is 705032704.
uint32_t fieldAt(const KernelAccelerator::RequestBlock& block, size_t offset)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value |= uint32_t(block[offset + i]) << (8 * i);
    return value;
}

// The block holds the command at offsets 0 to 255, then 32-bit fields at 256 (command length), 260
// (size), 264 (send flags), 268 (buffer), 272 (socket), 276 (priority) and 280 (policy), for 284
// bytes in all.
TEST(KernelAcceleratorBlock, LayoutByteForByte)
{
    std::vector<uint8_t> command(256);
    // The bytes run 1, 2, … up to 256, which wraps to 0, so a shifted or partial copy shows at
    // once.
    for (size_t i = 0; i < command.size(); ++i)
        command[i] = static_cast<uint8_t>(i + 1);
    const auto block = KernelAccelerator::requestBlock(command, 5000000000LL, 32768, 9, 0);
    static_assert(std::tuple_size<KernelAccelerator::RequestBlock>::value == 284);
    EXPECT_TRUE(std::equal(command.begin(), command.end(), block.begin()));
    EXPECT_EQ(fieldAt(block, 256), 256u);
    // 5,000,000,000 − 4,294,967,296 = 705,032,704 = 0x2A05F200, which is stored low byte first as
    // 00 F2 05 2A; only those low 32 bits land at offset 260.
    EXPECT_EQ(fieldAt(block, 260), 705032704u) << "the low 32 bits of 5,000,000,000";
    EXPECT_EQ(block[260], 0x00);
    EXPECT_EQ(block[261], 0xF2);
    EXPECT_EQ(block[262], 0x05);
    EXPECT_EQ(block[263], 0x2A);
    EXPECT_EQ(fieldAt(block, 268), 32768u);
    EXPECT_EQ(fieldAt(block, 272), 9u);

    const auto shortCommand = KernelAccelerator::requestBlock({'D', 'L', '\n'}, 1000, 1480, 3, 0);
    EXPECT_EQ(fieldAt(shortCommand, 256), 3u);
    EXPECT_TRUE(std::all_of(shortCommand.begin() + 3, shortCommand.begin() + 256, [](uint8_t b) { return b == 0; }))
        << "the rest of the command area stays zero";

    using namespace Avemo::TransferFlags;
    // WaitAll and MsgMore each set a send-flags value, and with both only MsgMore's value remains.
    // SchedRt sets priority 5 and policy 2, and without it the policy is all ones. Trunc and
    // NoDelay change none of these three fields.
    struct Case {
        uint8_t flags;
        uint32_t sendFlags, priority, policy;
    } cases[] = {
        {0, 0, 0, 0xFFFFFFFFu},
        {WaitAll, 0x100, 0, 0xFFFFFFFFu},
        {MsgMore, 0x8000, 0, 0xFFFFFFFFu},
        {WaitAll | MsgMore, 0x8000, 0, 0xFFFFFFFFu}, // replaced, not combined
        {SchedRt, 0, 5, 2},
        {uint8_t(Trunc | NoDelay), 0, 0, 0xFFFFFFFFu},
        {uint8_t(WaitAll | SchedRt), 0x100, 5, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.flags));
        // With a one-byte command and sizes of 1, only the flags differ between cases.
        const auto b = KernelAccelerator::requestBlock({'x'}, 1, 1, 1, c.flags);
        EXPECT_EQ(fieldAt(b, 264), c.sendFlags);
        EXPECT_EQ(fieldAt(b, 276), c.priority);
        EXPECT_EQ(fieldAt(b, 280), c.policy);
    }
}

// A download or upload stage object (no connection) for the client to
// serve, with what it counted still visible.
template <typename Base>
class Observed : public Base {
public:
    using Base::Base;
    // The bytes the stage has counted but not yet handed to the calculator; the tests add this to
    // calculator->given() to get everything counted.
    int64_t uncounted() const { return this->m_intervalBytes; }
};

// Each test gets a fresh ScriptedDevice and installs it itself, while the nullptr DeviceInstalled
// member still resets the system's device when the test ends.
class KernelAcceleratorRun : public ::testing::Test {
protected:
    void SetUp() override { device = boost::make_shared<ScriptedDevice>(); }

    template <typename T = Avemo::StageDownloadTCP>
    boost::shared_ptr<Observed<T>> makeStage(int32_t type)
    {
        // The config and calculator are kept on the fixture so that tests can read what the
        // calculator was given.
        config = Harness::stage(type, 30);
        calculator = harness.calculator(config);
        return boost::make_shared<Observed<T>>(harness.suite(), config, calculator, nullptr, harness.resolver(config),
                                               harness.listener());
    }

    boost::shared_ptr<ScriptedDevice> device;
    DeviceInstalled installed{nullptr};
    KestrunTest::LogCapture log;
    Harness harness{1};
    Avemo::Config::Stage config;
    boost::shared_ptr<TransferTest::CountingCalculator> calculator;
};

// The expected order is: open read-only, an API-level query without a block, the transfer ioctl
// with its block, a pause, a four-byte count read, and close. Stopping the stage as the single
// count is taken ends the loop after one poll, and all 1000 bytes must be counted.
TEST_F(KernelAcceleratorRun, RequestNumbersAndTheOrderOfCalls)
{
    Avemo::setAcceleratorDevice(device);
    for (int32_t type : {StageType::StageType::Download, StageType::StageType::Upload}) {
        SCOPED_TRACE(type);
        device->calls.clear();
        auto stage = makeStage(type);
        device->reads = {ScriptedDevice::count(1000)};
        device->afterLastRead = [&stage] { stage->stop(); };
        KernelAccelerator accelerator(*stage, {'c', 'm', 'd'}, 1000, 4096, 9);
        EXPECT_TRUE(accelerator.run());
        // Only the transfer request number tells a download from an upload.
        const std::string transfer = type == StageType::StageType::Download ? "ioctl 7 0xc004dd0a block"
                                                                             : "ioctl 7 0xc004dd14 block";
        EXPECT_EQ(device->calls, (std::vector<std::string>{"open /dev/kestrun read-only", "ioctl 7 0xc004dd02",
                                                           transfer, "pause 100000", "read 7 4", "close 7"}));
        // The socket 9 given to the constructor lands at offset 272 of the block sent.
        EXPECT_EQ(fieldAt(device->block, 272), 9u);
        EXPECT_EQ(stage->uncounted() + calculator->given(), 1000);
    }
}

// Each case makes more than one refusal apply. The single logged line shows which check comes
// first: stage type, then socket, then command size. The empty call list shows that a refused run
// never opens the device.
TEST_F(KernelAcceleratorRun, RefusalsInOrderAndNothingOpenedForThem)
{
    Avemo::setAcceleratorDevice(device);
    const std::vector<uint8_t> tooLarge(257, 'x');
    struct Case {
        int32_t type;
        int socket;
        std::vector<uint8_t> command;
        std::string message;
    } cases[] = {
        // The primer's stage object is a download too: the configured type decides.
        {StageType::StageType::Primer, -1, tooLarge, "Invalid kernel acceleration stage type."},
        {StageType::StageType::Latency, 5, {'x'}, "Invalid kernel acceleration stage type."},
        {StageType::StageType::Download, -1, tooLarge, "Missing socket file descriptor."},
        {StageType::StageType::Upload, 5, tooLarge, "Command too large."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        KestrunTest::LogCapture own;
        auto stage = makeStage(c.type);
        KernelAccelerator accelerator(*stage, c.command, 1, 1, c.socket);
        EXPECT_FALSE(accelerator.run());
        EXPECT_EQ(own->count(Avemo::LogWarning, c.message), 1u);
        EXPECT_EQ(own->lines().size(), 1u);
        EXPECT_TRUE(device->calls.empty());
    }

    // 256 bytes are accepted; a second run of the same object is refused
    // before its command is even looked at.
    auto stage = makeStage(StageType::StageType::Download);
    // Stopping first lets run() return at once after the transfer ioctl, so only the block and the
    // reuse check are exercised.
    stage->stop();
    KernelAccelerator accelerator(*stage, std::vector<uint8_t>(256, 'x'), 1, 1, 0);
    EXPECT_TRUE(accelerator.run());
    EXPECT_EQ(fieldAt(device->block, 256), 256u);
    EXPECT_FALSE(accelerator.run());
    EXPECT_EQ(log->count(Avemo::LogWarning, "Reusing active/previously active instance not supported."), 1u);
}

// A device with the wrong API level, or one whose level query fails, is opened, queried and
// closed, and open() returns -1 with one warning naming the level or the strerror text.
TEST_F(KernelAcceleratorRun, ADeviceThatIsNotRightIsClosedAndRefused)
{
    Avemo::setAcceleratorDevice(device);
    struct Case {
        int apiLevel, apiError;
        std::string message;
    } cases[] = {
        {101, 0, "Kernel module version 101, expected 102."},
        {-1, ENOTTY, "Failed to query kernel module api level (-1): Inappropriate ioctl for device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        device->calls.clear();
        device->apiLevel = c.apiLevel;
        device->apiError = c.apiError;
        EXPECT_EQ(KernelAccelerator::open(), -1);
        EXPECT_EQ(device->calls, (std::vector<std::string>{"open /dev/kestrun read-only", "ioctl 7 0xc004dd02",
                                                           "close 7"}));
        EXPECT_EQ(log->count(Avemo::LogWarning, c.message), 1u);
    }

    // No device at all: silence.
    device->calls.clear();
    // When open fails with ENOENT, nothing is logged, probe() is false, and there is nothing to
    // close.
    device->openResult = -1;
    device->openError = ENOENT;
    {
        KestrunTest::LogCapture own;
        EXPECT_EQ(KernelAccelerator::open(), -1);
        EXPECT_FALSE(KernelAccelerator::probe());
        EXPECT_TRUE(own->lines().empty());
    }
    EXPECT_EQ(device->countOf("close"), 0u);

    // A refused transfer closes the device and leaves the bytes to the stage.
    device->openResult = 7;
    device->apiLevel = 102;
    // The transfer ioctl fails with EINVAL; the warning carries the errno number, the device is
    // closed last, and no count is ever read.
    device->transferResult = -1;
    device->transferError = EINVAL;
    device->calls.clear();
    auto stage = makeStage(StageType::StageType::Download);
    KernelAccelerator accelerator(*stage, {'x'}, 1, 1, 4);
    EXPECT_FALSE(accelerator.run());
    EXPECT_EQ(log->count(Avemo::LogWarning, "Kernel module ioctl failed (-1): " + std::to_string(EINVAL)), 1u);
    EXPECT_EQ(device->calls.back(), "close 7");
    EXPECT_EQ(device->countOf("read"), 0u);
}

// The system's device layer on a FIFO in the device's place: the open()
// returns at once (every suite probes the device when it is made, and none
// may wait for a writer that never comes), the descriptor it gives then
// blocks as asked, and the ioctl that follows is refused as on a plain file.
TEST(SystemAcceleratorDevice, AFifoInTheDevicesPlaceDoesNotHoldTheOpen)
{
    const std::string dir = TestSupport::makeTempDir("accelerator");
    const std::string fifo = dir + "/kestrun";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The open runs inside within(), so a hanging open fails the test after five seconds instead
    // of stalling the whole run.
    const std::optional<int> descriptor = TestSupport::within(
        std::chrono::seconds(5), [fifo] { return Avemo::Posix::AcceleratorDevice().open(fifo.c_str(), O_RDONLY); });
    Avemo::Posix::AcceleratorDevice system;
    ASSERT_TRUE(descriptor) << "still opening after five seconds";
    ASSERT_GE(*descriptor, 0);
    EXPECT_EQ(fcntl(*descriptor, F_GETFL) & O_NONBLOCK, 0);
    // A FIFO answers the API-level query with ENOTTY, as a plain file would.
    EXPECT_EQ(system.ioctl(*descriptor, KernelAccelerator::ApiLevelRequest, nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(system.close(*descriptor), 0);
    std::filesystem::remove_all(dir);
}

// Descriptor 0 is a descriptor like any other: used, and closed once.
TEST_F(KernelAcceleratorRun, DescriptorZeroIsUsedAndClosed)
{
    // With descriptor 0, probe() opens, queries and closes it, and logs the detection once.
    Avemo::setAcceleratorDevice(device);
    device->openResult = 0;
    EXPECT_TRUE(KernelAccelerator::probe());
    EXPECT_EQ(log->count(Avemo::LogInfo, "Detected kernel accelerator module."), 1u);
    EXPECT_EQ(device->calls, (std::vector<std::string>{"open /dev/kestrun read-only", "ioctl 0 0xc004dd02",
                                                       "close 0"}));

    device->calls.clear();
    auto stage = makeStage(StageType::StageType::Upload);
    // Stopping the stage first keeps the run to the transfer ioctl and the close, so the close
    // count below reflects only the run and the destructor.
    stage->stop();
    {
        KernelAccelerator accelerator(*stage, {'x'}, 1, 1, 3);
        EXPECT_TRUE(accelerator.run());
    }
    EXPECT_EQ(device->countOf("ioctl 0 0xc004dd14"), 1u);
    EXPECT_EQ(device->countOf("close 0"), 1u) << "closed once, not again by the destructor";
}

TEST_F(KernelAcceleratorRun, TheSuiteProbesOnceWhenItIsMade)
{
    // Making the harness's suite probes this device once: one open, one close and one info line.
    Avemo::setAcceleratorDevice(device);
    Harness withDevice(1);
    EXPECT_TRUE(withDevice.suite()->kernelAcceleratorAvailable());
    EXPECT_EQ(log->count(Avemo::LogInfo, "Detected kernel accelerator module."), 1u);
    EXPECT_EQ(device->countOf("open"), 1u);
    EXPECT_EQ(device->countOf("close 7"), 1u);

    // With open failing, a second suite reports no accelerator, and the info count stays at 1.
    device->openResult = -1;
    Harness without(1);
    EXPECT_FALSE(without.suite()->kernelAcceleratorAvailable());
    EXPECT_EQ(log->count(Avemo::LogInfo, "Detected kernel accelerator module."), 1u);
}

TEST_F(KernelAcceleratorRun, CountsAreUsedOnlyWhenWhole)
{
    Avemo::setAcceleratorDevice(device);
    auto stage = makeStage(StageType::StageType::Download);
    // 0x01020304 is 16,909,060, so the expected total is 5000 − 1200 + 16,909,060 = 16,912,860.
    const int32_t big = 0x01020304;
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &big, 4);
    device->reads = {
        ScriptedDevice::count(5000),
        ScriptedDevice::count(-1200), // negative counts take bytes back
        ScriptedDevice::part({bytes[0]}),
        ScriptedDevice::part({bytes[1], bytes[2]}),
        ScriptedDevice::part({bytes[3]}),
    };
    device->afterLastRead = [&stage] { stage->stop(); };
    KernelAccelerator accelerator(*stage, {'x'}, 1, 1, 3);
    EXPECT_TRUE(accelerator.run());
    EXPECT_EQ(stage->uncounted() + calculator->given(), 5000 - 1200 + big);
    // Each read follows a pause, so the reads sit at even indices from 4. The split count is read
    // as 4 bytes, then the 3 still missing after 1 arrived, then the 1 still missing after 2 more.
    EXPECT_EQ(device->calls[8], "read 7 4");
    EXPECT_EQ(device->calls[10], "read 7 3");
    EXPECT_EQ(device->calls[12], "read 7 1");
    EXPECT_TRUE(harness.listener()->errors().empty());
    EXPECT_EQ(harness.listener()->completions().size(), 1u) << "a stopped stage finishes";
}

// A failed or empty read while running is not reported by run(), which still returns true. It
// becomes one stage error: code 25, the read's result as subcode, and a cause built from errno.
// The stage gets no completion, and the device is closed last.
TEST_F(KernelAcceleratorRun, AFailedReadWhileRunningIsTheStagesError)
{
    Avemo::setAcceleratorDevice(device);
    struct Case {
        ScriptedDevice::Read read;
        int subcode;
        int causeCode, causeSubcode;
    } cases[] = {
        {ScriptedDevice::end(-1, EIO), -1, 25, EIO},
        {ScriptedDevice::end(0, 0), 0, 29, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subcode);
        // Each case gets its own harness, so the listener's error list starts empty.
        Harness own(1);
        config = Harness::stage(StageType::StageType::Upload, 30);
        auto stage = boost::make_shared<Avemo::StageUploadTCP>(own.suite(), config, own.calculator(config), nullptr,
                                                               own.resolver(config), own.listener());
        device->calls.clear();
        // Three bytes of a count, then the failure: the part is not a count.
        device->reads = {ScriptedDevice::part({1, 2, 3}), c.read};
        KernelAccelerator accelerator(*stage, {'x'}, 1, 1, 3);
        EXPECT_TRUE(accelerator.run());
        const auto errors = own.listener()->errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].code(), 25);
        EXPECT_EQ(errors[0].subcode(), c.subcode);
        EXPECT_EQ(errors[0].message(), "read failed");
        ASSERT_TRUE(errors[0].cause());
        EXPECT_EQ(errors[0].cause()->code(), c.causeCode);
        EXPECT_EQ(errors[0].cause()->subcode(), c.causeSubcode);
        EXPECT_TRUE(own.listener()->completions().empty());
        EXPECT_EQ(device->calls.back(), "close 7");
    }
}

// A stage stopped before the run never pauses or reads; it closes the device and completes once
// without errors.
TEST_F(KernelAcceleratorRun, AStopBeforeTheFirstPollFinishesAtOnce)
{
    Avemo::setAcceleratorDevice(device);
    auto stage = makeStage(StageType::StageType::Download);
    stage->stop();
    KernelAccelerator accelerator(*stage, {'x'}, 1, 1, 3);
    EXPECT_TRUE(accelerator.run());
    EXPECT_EQ(device->countOf("pause"), 0u);
    EXPECT_EQ(device->countOf("read"), 0u);
    EXPECT_EQ(device->calls.back(), "close 7");
    EXPECT_EQ(harness.listener()->completions().size(), 1u);
    EXPECT_TRUE(harness.listener()->errors().empty());
}

// Stands in for the kernel module: takes the request block, keeps its own
// hold on the socket, and moves the payload on it from a thread of its own
// as the module would, counting what it moved for the client to poll.
class MovingDevice : public Avemo::IAcceleratorDevice {
public:
    // Joins the worker and releases its hold on the socket if close() was never called.
    ~MovingDevice() override { stopWorker(); }

    // Only the client's device path opens, and it gives descriptor 40.
    int open(const char* path, int) override { return std::string(path) == KernelAccelerator::DevicePath ? 40 : -1; }
    // Apart from answering the API-level query, this decodes the block the client sent: the
    // command text of the given length, the size, the buffer and the socket. The socket is
    // duplicated so that this object keeps its own hold after the client closes its copy. The
    // worker then runs the download or upload loop.
    int ioctl(int, unsigned long request, void* argument) override
    {
        if (request == KernelAccelerator::ApiLevelRequest)
            return KernelAccelerator::ApiLevel;
        KernelAccelerator::RequestBlock block;
        std::memcpy(block.data(), argument, block.size());
        std::string command(reinterpret_cast<const char*>(block.data()), fieldAt(block, 256));
        const int64_t size = fieldAt(block, 260);
        const size_t buffer = fieldAt(block, 268);
        m_socket = ::dup(static_cast<int>(fieldAt(block, 272)));
        if (m_socket < 0)
            return -1;
        const bool download = request == KernelAccelerator::DownloadRequest;
        // The stop flag is cleared before the thread starts, so a device reused after close() runs
        // its worker again.
        m_stop = false;
        m_worker = std::thread([this, download, command, size, buffer] {
            if (download)
                downloadLoop(command, size, buffer);
            else
                uploadLoop(command, size, buffer);
        });
        return 0;
    }
    // Only whole four-byte count reads are answered. exchange(0) hands out and clears in one step
    // everything the worker has counted since the last read. A failure is reported only once
    // nothing is pending, so bytes moved before a reset are still counted first.
    ssize_t read(int, void* out, size_t length) override
    {
        if (length != 4)
            return -1;
        const int64_t moved = m_pending.exchange(0);
        if (moved == 0 && m_failed.load()) {
            errno = ECONNRESET;
            return -1;
        }
        const int32_t count = static_cast<int32_t>(moved);
        m_reported += count;
        std::memcpy(out, &count, 4);
        return 4;
    }
    // Stops the worker and drops the duplicated socket; the client's own descriptor is left alone.
    int close(int) override
    {
        stopWorker();
        return 0;
    }
    void pause(int64_t micros) override { std::this_thread::sleep_for(std::chrono::microseconds(micros)); }

    int64_t reported() const { return m_reported.load(); }
    int64_t unreported() const { return m_pending.load(); }
    int64_t moved() const { return m_moved.load(); }

private:
    void stopWorker()
    {
        // Setting the stop flag first lets the worker's 20 ms polls notice it, so the join below
        // returns.
        m_stop = true;
        if (m_worker.joinable())
            m_worker.join();
        if (m_socket >= 0) {
            // The client closes its sockets with a reset; when this hold is
            // the last one, what is still queued to the server would be lost
            // with it. A module lets its last writes leave first.
            for (int i = 0; i < 200; ++i) {
                int queued = 0;
                if (::ioctl(m_socket, SIOCOUTQ, &queued) != 0 || queued == 0)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ::close(m_socket);
        }
        // Resetting to -1 makes a second call, such as close() followed by the destructor, do
        // nothing.
        m_socket = -1;
    }
    // Waits up to 20 ms for the socket; false once stopped or failed.
    bool ready(short events)
    {
        // A poll that times out just repeats until stopped. Error or hang-up flags without the
        // wanted event end the wait with false, leaving m_failed as it was.
        while (!m_stop.load()) {
            pollfd entry{m_socket, events, 0};
            const int n = ::poll(&entry, 1, 20);
            if (n > 0 && (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(entry.revents & events))
                break;
            if (n > 0)
                return true;
        }
        return false;
    }
    // counted: payload the client is told about (a download's command is none).
    bool sendAll(const char* data, size_t size, bool counted = true)
    {
        // Each non-blocking send waits for writability first. EAGAIN retries, while a send of 0
        // bytes or any other error marks the device failed.
        while (size > 0) {
            if (!ready(POLLOUT))
                return false;
            const ssize_t n = ::send(m_socket, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && errno == EAGAIN)
                    continue;
                m_failed = true;
                return false;
            }
            if (counted)
                count(n);
            data += n;
            size -= size_t(n);
        }
        return true;
    }
    // m_pending is emptied by each read() of a count, while m_moved only grows, so it can be
    // compared with the server's total for the connection.
    void count(ssize_t n)
    {
        m_pending += n;
        m_moved += n;
    }
    // It repeats the command, which is not counted, then receives exactly `size` bytes in chunks
    // no larger than the buffer, counting each. It stops when stopped or on any receive failure.
    void downloadLoop(const std::string& command, int64_t size, size_t buffer)
    {
        std::vector<char> sink(buffer);
        while (sendAll(command.data(), command.size(), false)) {
            int64_t left = size;
            while (left > 0) {
                if (!ready(POLLIN))
                    return;
                const ssize_t n = ::recv(m_socket, sink.data(), std::min<int64_t>(left, int64_t(sink.size())),
                                         MSG_DONTWAIT);
                if (n <= 0) {
                    if (n < 0 && errno == EAGAIN)
                        continue;
                    m_failed = true;
                    return;
                }
                count(n);
                left -= n;
            }
        }
    }
    void uploadLoop(const std::string& command, int64_t size, size_t buffer)
    {
        const std::vector<char> payload(buffer, '\x01');
        for (;;) {
            // The command line is upload data: the announced size counts from its first byte.
            if (!sendAll(command.data(), command.size()))
                return;
            // For example, a size of 2,000,000 with a 23-byte command line leaves 1,999,977 bytes
            // of 0x01 payload, sent in buffer-sized pieces.
            int64_t left = size - int64_t(command.size());
            while (left > 0) {
                const size_t n = size_t(std::min<int64_t>(left, int64_t(payload.size())));
                if (!sendAll(payload.data(), n))
                    return;
                left -= int64_t(n);
            }
            // The reply: one line.
            for (char c = 0; c != '\n';) {
                if (!ready(POLLIN))
                    return;
                const ssize_t n = ::recv(m_socket, &c, 1, MSG_DONTWAIT);
                if (n <= 0) {
                    if (n < 0 && errno == EAGAIN)
                        continue;
                    m_failed = true;
                    return;
                }
            }
        }
    }

    std::thread m_worker;
    int m_socket = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_failed{false};
    // The worker adds to m_pending while the client's read() empties it, so it must be atomic;
    // m_reported totals what reads handed out.
    std::atomic<int64_t> m_pending{0};
    std::atomic<int64_t> m_reported{0};
    std::atomic<int64_t> m_moved{0};
};

// It polls up to 30 times, 100 ms apart, for a connection record whose commands include the given
// one, and gives an empty object if none appears.
boost::json::object connectionWith(const TestServerSupport::ServerProcess& server, const std::string& command)
{
    for (int attempt = 0; attempt < 30; ++attempt) {
        for (const auto& record : server.records("connection", 1, 100))
            if (record.at("commands").as_object().contains(command))
                return record;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

// A transfer stage of one second over AES lines, run through the moving
// device against the reference test server.
class KernelAcceleratorMoving : public ::testing::Test {
protected:
    // Runs a stage with acceleration enabled and the given packet size on its own thread, which
    // must finish within 8000. It expects one completion and no errors, and returns the stage so
    // its socket and counts can be checked.
    template <typename T>
    boost::shared_ptr<Observed<T>> run(int32_t type, uint32_t packetSize)
    {
        EXPECT_TRUE(harness.suite()->kernelAcceleratorAvailable());
        harness.useAes();
        Avemo::Config::Stage config = Harness::stage(type, 1);
        config.enableKmod = true;
        config.packetSizeBytes = packetSize;
        calculator = harness.calculator(config);
        auto stage = boost::make_shared<Observed<T>>(harness.suite(), config, calculator, nullptr,
                                                     harness.resolver(config), harness.listener());
        {
            TransferTest::StageThread thread(stage);
            EXPECT_TRUE(thread.join(8000));
        }
        EXPECT_EQ(harness.listener()->completions().size(), 1u);
        EXPECT_TRUE(harness.listener()->errors().empty());
        return stage;
    }

    // Members are built in declaration order: the server exists before the harness takes its port,
    // and the device is installed before the harness, so the suite it makes probes this device.
    TestServerSupport::ServerProcess server;
    boost::shared_ptr<MovingDevice> device = boost::make_shared<MovingDevice>();
    DeviceInstalled installed{device};
    Harness harness{server.port()};
    boost::shared_ptr<TransferTest::CountingCalculator> calculator;
};

// A download through the device: the client sends nothing itself, counts
// what the device reports, and that is what the server sent (the rest
// still unread or unreported when the stage stopped).
TEST_F(KernelAcceleratorMoving, AcceleratedDownloadWithAesMatchesTheServer)
{
    ASSERT_TRUE(server.running());
    const auto stage = run<Avemo::StageDownloadTCP>(StageType::StageType::Download, 3000000);
    const boost::shared_ptr<Avemo::ISocket> socket = stage->socket();
    ASSERT_TRUE(socket);
    // What the device had not yet read from the socket when the stage stopped is drained here, so
    // it can be added to the total.
    const int64_t unread = TransferTest::drain(socket->descriptor());
    socket->close();

    const int64_t counted = calculator->given() + stage->uncounted();
    EXPECT_EQ(counted, device->reported());
    EXPECT_GT(counted, 3000000);
    const auto record = connectionWith(server, "DOWNLOAD");
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record.at("mode"), "aes");
    // The server's byte count equals what the client counted, plus what the device moved but had
    // not yet reported, plus what was still unread in the socket.
    EXPECT_EQ(counted + device->unreported() + unread, record.at("downloadBytes").to_number<int64_t>());
}

TEST_F(KernelAcceleratorMoving, AcceleratedUploadWithAesMatchesTheServer)
{
    ASSERT_TRUE(server.running());
    const auto stage = run<Avemo::StageUploadTCP>(StageType::StageType::Upload, 2000000);
    // The stage closed its socket when it finished: the server saw the end.
    const auto record = connectionWith(server, "UPLOAD");
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record.at("mode"), "aes");
    // The bytes the device moved, command lines included, are exactly what the server received;
    // the device counts them at each send.
    EXPECT_EQ(device->moved(), record.at("uploadBytes").to_number<int64_t>());
    EXPECT_EQ(device->reported() + device->unreported(), device->moved());
    // The stage counts its command line's text once at the start, then what the device reports.
    const int64_t line = int64_t(std::string("UPLOAD 2000000 1000 16\n").size());
    // The stage counts its command line itself once at the start, so its total is that line's 23
    // bytes plus what the device reported; the device counted the same line, so it is included in
    // reported().
    EXPECT_EQ(calculator->given() + stage->uncounted(), line + device->reported());
    EXPECT_GT(device->moved(), 2000000);
}

} // namespace
