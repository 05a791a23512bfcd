// SPDX-License-Identifier: MIT
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/Platform.h"

#ifdef _WIN32
#include "platform/windows/TcpRow.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#endif

namespace {

const char* const kUnusableAddresses[] = {nullptr, "", "not an address", "::1", "1.2.3.4.5"};

#ifdef _WIN32

// wine's SetTcpEntry is a stub that reports success, so the row is checked
// directly and the call itself only for what real Windows answers.
bool UnderWine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

TEST(TcpResetTest, RowDeletesTheEntryOfTheGivenTuple) {
    MIB_TCPROW row = platform::MakeTcpDeleteRow("10.0.0.1", 50000, "10.0.0.2", 80);
    EXPECT_EQ(row.dwState, 12U);
    // Addresses and ports in network byte order, ports in the low 16 bits.
    const auto* local = reinterpret_cast<const uint8_t*>(&row.dwLocalAddr);
    const auto* remote = reinterpret_cast<const uint8_t*>(&row.dwRemoteAddr);
    EXPECT_EQ((std::vector<int>{local[0], local[1], local[2], local[3]}), (std::vector<int>{10, 0, 0, 1}));
    EXPECT_EQ((std::vector<int>{remote[0], remote[1], remote[2], remote[3]}), (std::vector<int>{10, 0, 0, 2}));
    EXPECT_EQ(row.dwLocalPort, 0x50C3U);  // 50000 = 0xC350
    EXPECT_EQ(row.dwRemotePort, 0x5000U);
}

TEST(TcpResetTest, UnusableAddressTextsGiveNoAddress) {
    for (const char* text : kUnusableAddresses) {
        SCOPED_TRACE(text != nullptr ? text : "(null)");
        EXPECT_EQ(platform::MakeTcpDeleteRow(text, 1, "127.0.0.1", 2).dwLocalAddr, INADDR_NONE);
        EXPECT_EQ(platform::MakeTcpDeleteRow("127.0.0.1", 1, text, 2).dwRemoteAddr, INADDR_NONE);
        uint32_t rc = platform::ResetTcpConnection(text, 1, "127.0.0.1", 2);
        if (!UnderWine()) {
            EXPECT_NE(rc, 0U);
        }
    }
}

#else

TEST(TcpResetTest, UnusableAddressTextsGiveEinval) {
    for (const char* text : kUnusableAddresses) {
        SCOPED_TRACE(text != nullptr ? text : "(null)");
        EXPECT_EQ(platform::ResetTcpConnection(text, 50000, "127.0.0.1", 80), static_cast<uint32_t>(EINVAL));
        EXPECT_EQ(platform::ResetTcpConnection("127.0.0.1", 50000, text, 80), static_cast<uint32_t>(EINVAL));
    }
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

uint16_t LocalPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// A listener, and an IPv4 client connected to it over loopback with the accepted end.
// With dualStack the listener is an IPv6 socket on [::], so the accepted end
// is an IPv6 socket carrying IPv4-mapped addresses.
struct LoopbackConnection {
    FileDescriptor listener, client, server;
    uint16_t clientPort = 0, serverPort = 0;
    std::string error;

    explicit LoopbackConnection(bool dualStack = false) {
        if (dualStack) {
            listener = FileDescriptor(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
            int off = 0;
            setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
            sockaddr_in6 any{};
            any.sin6_family = AF_INET6;
            any.sin6_addr = in6addr_any;
            if (listener.get() < 0 || bind(listener.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
                error = std::string("no IPv6 listener: ") + std::strerror(errno);
                return;
            }
        } else {
            listener = FileDescriptor(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in loopback{};
            loopback.sin_family = AF_INET;
            loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(listener.get(), reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback)) != 0) {
                error = std::string("bind: ") + std::strerror(errno);
                return;
            }
        }
        listen(listener.get(), 4);
        serverPort = LocalPort(listener.get());
        if (!Connect()) return;
        server = FileDescriptor(accept(listener.get(), nullptr, nullptr));
        if (server.get() < 0) error = std::string("accept: ") + std::strerror(errno);
    }

    bool Connect() {
        client = FileDescriptor(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(serverPort);
        if (connect(client.get(), reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
            error = std::string("connect: ") + std::strerror(errno);
            return false;
        }
        clientPort = LocalPort(client.get());
        return true;
    }
};

// What a read on the socket reports: the errno of a failed read, 0 for an
// orderly end, or -1 when nothing happens within the time.
int ReadOutcome(int fd, int milliseconds = 2000) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, milliseconds) <= 0) return -1;
    char byte;
    ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
    if (got < 0) return errno;
    return got == 0 ? 0 : -1;
}

#define SKIP_WITHOUT_SOCKET_DESTROY(rc)                                                                  \
    do {                                                                                                 \
        if ((rc) == EPERM) GTEST_SKIP() << "resetting a connection needs CAP_NET_ADMIN (run as root)";   \
        if ((rc) == EOPNOTSUPP) GTEST_SKIP() << "the kernel was built without CONFIG_INET_DIAG_DESTROY"; \
    } while (false)

TEST(TcpResetTest, AbortsBothEndsOfALoopbackConnection) {
    LoopbackConnection connection;
    ASSERT_TRUE(connection.error.empty()) << connection.error;

    uint32_t rc = platform::ResetTcpConnection("127.0.0.1", connection.clientPort, "127.0.0.1", connection.serverPort);
    SKIP_WITHOUT_SOCKET_DESTROY(rc);
    ASSERT_EQ(rc, 0U) << std::strerror(static_cast<int>(rc));

    // The destroyed end reports the abort, the peer the reset that it received
    // (or the abort, when the reverse tuple's destroy got there first).
    EXPECT_EQ(ReadOutcome(connection.client.get()), ECONNABORTED);
    EXPECT_THAT(ReadOutcome(connection.server.get()), ::testing::AnyOf(ECONNRESET, ECONNABORTED));
    // Both sockets are gone from the kernel's table now.
    EXPECT_EQ(platform::ResetTcpConnection("127.0.0.1", connection.clientPort, "127.0.0.1", connection.serverPort),
              static_cast<uint32_t>(ENOENT));
}

TEST(TcpResetTest, ReachesTheServerEndOfADualStackListener) {
    LoopbackConnection connection(/*dualStack=*/true);
    if (!connection.error.empty()) GTEST_SKIP() << connection.error;

    // As the server sees it: local is the listener's port.
    uint32_t rc = platform::ResetTcpConnection("127.0.0.1", connection.serverPort, "127.0.0.1", connection.clientPort);
    SKIP_WITHOUT_SOCKET_DESTROY(rc);
    ASSERT_EQ(rc, 0U) << std::strerror(static_cast<int>(rc));
    EXPECT_EQ(ReadOutcome(connection.server.get()), ECONNABORTED);
    EXPECT_THAT(ReadOutcome(connection.client.get()), ::testing::AnyOf(ECONNRESET, ECONNABORTED));
}

TEST(TcpResetTest, UnknownConnectionLeavesTheListenerOnItsPortAlone) {
    LoopbackConnection connection;
    ASSERT_TRUE(connection.error.empty()) << connection.error;

    // No connection has this tuple, but a listener holds the local port; the
    // kernel's lookup would hand it out for the tuple.
    uint32_t rc = platform::ResetTcpConnection("127.0.0.1", connection.serverPort, "127.0.0.1", 1);
    SKIP_WITHOUT_SOCKET_DESTROY(rc);
    EXPECT_EQ(rc, static_cast<uint32_t>(ENOENT));

    EXPECT_EQ(ReadOutcome(connection.server.get(), 100), -1) << "the established connection was touched";
    ASSERT_TRUE(connection.Connect()) << connection.error;
    FileDescriptor second(accept(connection.listener.get(), nullptr, nullptr));
    EXPECT_GE(second.get(), 0) << "the listener was destroyed: " << std::strerror(errno);
}

#endif  // _WIN32

}  // namespace
