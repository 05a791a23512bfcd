// SPDX-License-Identifier: MIT
// Verdicts 103 and 105 on a real loopback connection: the module aborts it.
#include <gtest/gtest.h>

#include <string>

#include "support/ExportHarness.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#endif

namespace quortest {
namespace {

// Shared by both platform branches below; the host, the output recorder and Open come from the
// fixture.
class ConnectionResetTest : public ModuleFixture {};

#ifdef _WIN32

// wine's SetTcpEntry is a stub, so only the module's side is checked here.
TEST_F(ConnectionResetTest, ResetVerdictsAreHandled) {
    for (int32_t verdict : {VERDICT_RESET, VERDICT_RESET_AND_REPLACE}) {
        SCOPED_TRACE(verdict);
        // Cleared in each round, so that the output count below belongs to one verdict.
        output_.Clear();
        // The port is 115536, above the 16-bit range; its low 16 bits are 50000.
        ModuleSession session = Open(Ipv4Info(0x10000 + 50000, 80));
        ASSERT_TRUE(session.ok());
        host_.QueueVerdicts({verdict});
        EXPECT_EQ(session.Request(kGetHead), QUOR_HANDLED);
        // A plain reset sends nothing, while the combined verdict still delivers its replacement
        // in one output call.
        EXPECT_EQ(output_.CallCount(), verdict == VERDICT_RESET ? 0U : 1U);
    }
}

#else

// Reads the effective capabilities of this process. An unreadable file or a missing line gives
// false, and the test is then skipped.
bool HasNetAdmin() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) != 0) continue;
        // stoull skips the tab after the colon. A mask of 0000000000001000 has just bit 12 set and
        // gives true.
        const unsigned long long effective = std::stoull(line.substr(7), nullptr, 16);
        return (effective >> 12) & 1;  // CAP_NET_ADMIN
    }
    return false;
}

// Owns one descriptor and closes it on destruction; -1 means none. Copying is disabled, since two
// owners would close the same descriptor twice.
class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket& operator=(Socket&& other) noexcept {
        // The swap hands the old descriptor to the right-hand object, which closes it when it is
        // destroyed.
        std::swap(fd_, other.fd_);
        return *this;
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// The kernel picks the ports here, so they have to be asked for. The result is in host byte order.
uint16_t PortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The errno a read reports once the socket turns readable; 0 for an orderly
// end, -1 when nothing happens within two seconds.
int ReadOutcome(int fd) {
    pollfd ready{fd, POLLIN, 0};
    // A timeout and a failed poll both give -1.
    if (poll(&ready, 1, 2000) <= 0) return -1;
    char byte;
    const ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
    if (got < 0) return errno;
    // A byte that arrives means the connection still carries data, so this too counts as not
    // ended.
    return got == 0 ? 0 : -1;
}

struct Loopback {
    Socket listener, client, server;
    uint16_t clientPort = 0;
    uint16_t serverPort = 0;
    // A constructor cannot use gtest's ASSERT macros, so it leaves the reason here; empty means
    // that all three sockets are ready.
    std::string error;

    Loopback() {
        listener = Socket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still 0, which lets the kernel choose a free one.
        if (bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(listener.fd(), 1) != 0) {
            error = std::string("listen: ") + std::strerror(errno);
            return;
        }
        serverPort = PortOf(listener.fd());
        address.sin_port = htons(serverPort);
        client = Socket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // The kernel completes the handshake through the listen queue, so connect returns before
        // accept is called and one thread is enough.
        if (connect(client.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            error = std::string("connect: ") + std::strerror(errno);
            return;
        }
        clientPort = PortOf(client.fd());
        server = Socket(accept(listener.fd(), nullptr, nullptr));
        if (server.fd() < 0) error = std::string("accept: ") + std::strerror(errno);
    }
};

TEST_F(ConnectionResetTest, ResetVerdictsAbortTheConnection) {
    if (!HasNetAdmin()) GTEST_SKIP() << "resetting a TCP connection needs CAP_NET_ADMIN (run as root)";
    for (int32_t verdict : {VERDICT_RESET, VERDICT_RESET_AND_REPLACE}) {
        SCOPED_TRACE(verdict);
        host_.ClearCalls();
        output_.Clear();
        Loopback connection;
        ASSERT_TRUE(connection.error.empty()) << connection.error;

        // The host intercepts on the client's side; the local port carries
        // bits above 16 that only the stream key sees.
        ConnectionInfo info = Ipv4Info(0x30000u + connection.clientPort, connection.serverPort);
        info.localAddressText = "127.0.0.1";
        info.remoteAddressText = "127.0.0.1";
        ModuleSession session = Open(info);
        ASSERT_TRUE(session.ok());
        host_.QueueVerdicts({verdict});
        EXPECT_EQ(session.Request(kGetHead), QUOR_HANDLED);
        // The record carries only the low 16 bits: a client port of 40000 is passed in as 236608
        // and seen as 40000.
        EXPECT_EQ(Scanned(0).localPort, connection.clientPort);
        EXPECT_EQ(Scanned(0).remotePort, connection.serverPort);
        EXPECT_EQ(output_.CallCount(), verdict == VERDICT_RESET ? 0U : 1U);

        const int server = ReadOutcome(connection.server.fd());
        const int client = ReadOutcome(connection.client.fd());
        // A socket aborted on its own side reports ECONNABORTED, and its peer sees the reset as
        // ECONNRESET. Either is accepted at both ends.
        EXPECT_TRUE(server == ECONNRESET || server == ECONNABORTED)
            << "server end: "
            << (server > 0    ? std::strerror(server)
                : server == 0 ? "orderly end"
                              : "still open")
            << " (a kernel without CONFIG_INET_DIAG_DESTROY cannot abort sockets)";
        EXPECT_TRUE(client == ECONNRESET || client == ECONNABORTED) << "client end: "
                                                                    << (client > 0    ? std::strerror(client)
                                                                        : client == 0 ? "orderly end"
                                                                                      : "still open");
    }
}

#endif  // _WIN32

}  // namespace
}  // namespace quortest
