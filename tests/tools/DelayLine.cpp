// kestrun-delay-line: joins two network namespaces through a TUN device in
// each. Every packet one side sends to the other is held the same time and
// then handed to the other side unchanged: a link whose round trip is twice
// that time plus what the hosts add, with nothing shaped or dropped on the
// way. The kernel here has no netem; the tests use this wherever a figure
// depends on a round trip.
//
// Usage: kestrun-delay-line --delay-ms D --far-netns PATH [--near-netns PATH]
//          [--near-address A] [--far-address B] [--mtu N] [--queue-mb N]
//          [--no-offload]
//
// The near side's device "dlnear" gets A (default 10.214.0.1) with B as its
// peer, the far side's device "dlfar" gets B (default 10.214.0.2) with A as
// its peer; each side reaches the other's address through its own device.
// PATH names a network namespace (/proc/PID/ns/net, or a descriptor of one
// under /proc/PID/fd); without --near-netns the near side is the program's
// own namespace. The devices take the segmentation and checksum offloads
// that a real network card has (unless --no-offload): TCP still counts its
// window in segments of the MTU (1500 by default), but a burst of them
// crosses the line as one packet of up to 64 KiB, as a card with
// segmentation offload sends it and one with receive offload hands it up.
// One thread per direction moves the packets, reading each into a ring of
// --queue-mb (16 by default) reserved at start and writing it out once its
// time has come. Prints "ready" once both devices are up. SIGTERM and SIGINT
// end it after one line of counts:
//   "forwarded near-far P B far-near P B dropped N late L"
// (packets and bytes each way; packets the other side's stack refused;
// packets that went out more than a millisecond after their time, because
// the machine did not run the line in time).
// The devices vanish with the program. Needs CAP_NET_ADMIN and CAP_SYS_ADMIN.
#include "HoldQueue.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The kernel's struct virtio_net_hdr (its header cannot be read as C++):
// flags, segmentation type, header length, segment size, checksum start
// and offset.
constexpr int OffloadHeaderBytes = 10;

struct Settings {
    int64_t delayNanos = -1;
    std::string nearNetns;
    std::string farNetns;
    std::string nearAddress = "10.214.0.1";
    std::string farAddress = "10.214.0.2";
    int mtu = 1500;
    size_t queueBytes = 16 << 20;
    bool offload = true;
};

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "kestrun-delay-line: %s\n", what.c_str());
    std::exit(2);
}

[[noreturn]] void failErrno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

[[noreturn]] void usage()
{
    fail("usage: kestrun-delay-line --delay-ms D --far-netns PATH [--near-netns PATH] [--near-address A] "
         "[--far-address B] [--mtu N] [--queue-mb N] [--no-offload]");
}

long long number(const char* text, long long low, long long high)
{
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high)
        usage();
    return value;
}

Settings parse(int argc, char** argv)
{
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--no-offload") {
            s.offload = false;
            continue;
        }
        if (i + 1 >= argc)
            usage();
        const char* value = argv[++i];
        if (option == "--delay-ms")
            s.delayNanos = number(value, 0, 10000) * 1000000;
        else if (option == "--near-netns")
            s.nearNetns = value;
        else if (option == "--far-netns")
            s.farNetns = value;
        else if (option == "--near-address")
            s.nearAddress = value;
        else if (option == "--far-address")
            s.farAddress = value;
        else if (option == "--mtu")
            s.mtu = static_cast<int>(number(value, 576, 65535));
        else if (option == "--queue-mb")
            s.queueBytes = static_cast<size_t>(number(value, 1, 4096)) << 20;
        else
            usage();
    }
    if (s.delayNanos < 0 || s.farNetns.empty())
        usage();
    return s;
}

int64_t nowNanos()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void enterNamespace(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        failErrno("cannot open " + path);
    if (::setns(fd, CLONE_NEWNET) != 0)
        failErrno("cannot enter " + path);
    ::close(fd);
}

void interfaceRequest(int sock, unsigned long request, ifreq& ifr, const char* what)
{
    if (::ioctl(sock, request, &ifr) != 0)
        failErrno(std::string("cannot set the ") + what + " of " + ifr.ifr_name);
}

void setAddress(int sock, const char* name, unsigned long request, const std::string& address, const char* what)
{
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1)
        fail("not an IPv4 address: " + address);
    std::memcpy(&ifr.ifr_addr, &in, sizeof in);
    interfaceRequest(sock, request, ifr, what);
}

// Makes the TUN device in the calling thread's network namespace, gives it
// its point-to-point addresses and brings it up. Returns its descriptor,
// which stays bound to that namespace's device.
int makeDevice(const char* name, const std::string& local, const std::string& peer, const Settings& s)
{
    const int tun = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (tun < 0)
        failErrno("cannot open /dev/net/tun");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (s.offload ? IFF_VNET_HDR : 0));
    if (::ioctl(tun, TUNSETIFF, &ifr) != 0)
        failErrno(std::string("cannot make the device ") + name);
    if (s.offload) {
        // Each packet comes and goes with the header that says how it is to
        // be cut into segments and where its checksum lies; the other
        // device takes the same header, so the bytes pass unchanged.
        int headerBytes = OffloadHeaderBytes;
        if (::ioctl(tun, TUNSETVNETHDRSZ, &headerBytes) != 0 ||
            ::ioctl(tun, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN) != 0)
            failErrno(std::string("cannot set the offloads of ") + name);
    }

    // The socket belongs to the namespace it is made in: the device's.
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        failErrno("cannot make a socket");
    ifr = ifreq{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    ifr.ifr_mtu = s.mtu;
    interfaceRequest(sock, SIOCSIFMTU, ifr, "MTU");
    // The kernel's queue in front of the device holds what a stalled
    // forwarding thread has not read yet; deeper than any TCP window here.
    ifr.ifr_qlen = 20000;
    interfaceRequest(sock, SIOCSIFTXQLEN, ifr, "queue length");
    setAddress(sock, name, SIOCSIFADDR, local, "address");
    setAddress(sock, name, SIOCSIFNETMASK, "255.255.255.255", "netmask");
    setAddress(sock, name, SIOCSIFDSTADDR, peer, "peer address");
    ifr = ifreq{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    interfaceRequest(sock, SIOCGIFFLAGS, ifr, "flags");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    interfaceRequest(sock, SIOCSIFFLAGS, ifr, "flags");
    ::close(sock);
    return tun;
}

struct Direction {
    int in = -1;
    int out = -1;
    std::atomic<uint64_t> packets{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> late{0};
};

// Reads at most this many packets before due ones go out again, so that a
// flood one way cannot hold back the packets whose time has come.
constexpr int ReadBatch = 64;

void forward(Direction& d, HoldQueue& queue, int64_t delayNanos, int stopFd)
{
    // A packet's time is kept to the microsecond only if this thread runs
    // as soon as it is due, also on a machine busy with other work: the
    // lowest real-time priority gives that where it may be had. It runs
    // only to move packets, so it cannot starve anything else for long.
    const sched_param priority{1};
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
    pollfd watch[2] = {{d.in, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        int64_t now = nowNanos();
        while (!queue.empty() && queue.frontRelease() <= now) {
            const ssize_t n = ::write(d.out, queue.frontData(), queue.frontLength());
            if (n < 0 && errno == EINTR)
                continue;
            if (now - queue.frontRelease() > 1000000)
                d.late.fetch_add(1, std::memory_order_relaxed);
            if (n == static_cast<ssize_t>(queue.frontLength())) {
                d.packets.fetch_add(1, std::memory_order_relaxed);
                d.bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
            } else {
                d.dropped.fetch_add(1, std::memory_order_relaxed);
            }
            queue.pop();
        }
        bool room = true;
        for (int i = 0; i < ReadBatch; ++i) {
            uint8_t* place = queue.reserve();
            room = place != nullptr;
            if (!room)
                break;
            const ssize_t n = ::read(d.in, place, queue.maxPacket());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            // Held from the moment it was taken off the sending side.
            queue.push(static_cast<size_t>(n), nowNanos() + delayNanos);
        }
        now = nowNanos();
        timespec wait{};
        timespec* timeout = nullptr;
        if (!queue.empty()) {
            const int64_t left = std::max<int64_t>(queue.frontRelease() - now, 0);
            wait.tv_sec = static_cast<time_t>(left / 1000000000);
            wait.tv_nsec = static_cast<long>(left % 1000000000);
            timeout = &wait;
        }
        // A full ring reads nothing more until a packet has gone out; the
        // kernel's queue holds the rest meanwhile.
        watch[0].events = room ? POLLIN : 0;
        if (::ppoll(watch, 2, timeout, nullptr) < 0 && errno != EINTR)
            failErrno("poll failed");
        if (watch[1].revents)
            return;
    }
}

} // namespace

int main(int argc, char** argv)
{
    const Settings settings = parse(argc, argv);

    // The signals are taken from a descriptor by the main thread alone.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    const int stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (signalFd < 0 || stopFd < 0)
        failErrno("cannot make the stop descriptors");
    // Wake-ups as close to a packet's time as the kernel can: the threads
    // made below take this slack over.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

    const int ownNetns = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (ownNetns < 0)
        failErrno("cannot open the own network namespace");
    if (!settings.nearNetns.empty())
        enterNamespace(settings.nearNetns);
    const int nearTun = makeDevice("dlnear", settings.nearAddress, settings.farAddress, settings);
    enterNamespace(settings.farNetns);
    const int farTun = makeDevice("dlfar", settings.farAddress, settings.nearAddress, settings);
    if (::setns(ownNetns, CLONE_NEWNET) != 0)
        failErrno("cannot return to the own network namespace");
    ::close(ownNetns);

    // The largest packet: one the MTU lets through, or with the offloads one
    // of 64 KiB behind its header.
    const size_t maxPacket =
        settings.offload ? OffloadHeaderBytes + 65536 : static_cast<size_t>(settings.mtu);
    HoldQueue nearQueue(settings.queueBytes, maxPacket);
    HoldQueue farQueue(settings.queueBytes, maxPacket);
    Direction nearToFar;
    nearToFar.in = nearTun;
    nearToFar.out = farTun;
    Direction farToNear;
    farToNear.in = farTun;
    farToNear.out = nearTun;
    std::thread outward(forward, std::ref(nearToFar), std::ref(nearQueue), settings.delayNanos, stopFd);
    std::thread inward(forward, std::ref(farToNear), std::ref(farQueue), settings.delayNanos, stopFd);

    std::printf("ready near=%s far=%s delay-ms=%lld\n", settings.nearAddress.c_str(), settings.farAddress.c_str(),
                static_cast<long long>(settings.delayNanos / 1000000));
    std::fflush(stdout);

    signalfd_siginfo info{};
    while (::read(signalFd, &info, sizeof info) < 0 && errno == EINTR) {
    }
    const uint64_t one = 1;
    if (::write(stopFd, &one, sizeof one) != sizeof one)
        failErrno("cannot stop the forwarding threads");
    outward.join();
    inward.join();
    std::printf("forwarded near-far %llu %llu far-near %llu %llu dropped %llu late %llu\n",
                static_cast<unsigned long long>(nearToFar.packets.load()),
                static_cast<unsigned long long>(nearToFar.bytes.load()),
                static_cast<unsigned long long>(farToNear.packets.load()),
                static_cast<unsigned long long>(farToNear.bytes.load()),
                static_cast<unsigned long long>(nearToFar.dropped.load() + farToNear.dropped.load()),
                static_cast<unsigned long long>(nearToFar.late.load() + farToNear.late.load()));
    std::fflush(stdout);
    return 0;
}
