// SPDX-License-Identifier: MIT
// Aborts a TCP connection through the kernel's socket-diagnostics interface
// (the SOCK_DESTROY request behind `ss -K`). Needs CAP_NET_ADMIN and a kernel
// built with CONFIG_INET_DIAG_DESTROY; otherwise the request's errno comes back.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/Platform.h"
#include "platform/posix/SockDiagTransport.h"

namespace platform {
namespace {

struct Endpoint {
    in_addr address;
    uint16_t port;  // host byte order
};

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// The kernel's own socket-diagnostics socket, the default transport.
class KernelSockDiag final : public SockDiagTransport {
public:
    int Open() override {
        fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd_ < 0) return errno;
        // The kernel answers at once; the timeout only guards against a lost reply.
        timeval timeout{2, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        return 0;
    }
    void Close() override {
        close(fd_);
        fd_ = -1;
    }
    int Send(const void* request, size_t length) override {
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (sendto(fd_, request, length, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0)
            return errno;
        return 0;
    }
    int Receive(void* buffer, size_t size, size_t* received) override {
        const ssize_t got = recv(fd_, buffer, size, 0);
        if (got < 0) return errno;
        *received = static_cast<size_t>(got);
        return 0;
    }

private:
    int fd_ = -1;
};

std::atomic<SockDiagTransport*> g_transport{nullptr};

class DiagSocket {
public:
    explicit DiagSocket(SockDiagTransport& transport) : transport_(transport), error_(transport.Open()) {}
    ~DiagSocket() {
        if (error_ == 0) transport_.Close();
    }
    DiagSocket(const DiagSocket&) = delete;
    DiagSocket& operator=(const DiagSocket&) = delete;

    int error() const { return error_; }

    // Sends one request; on success the first answer message is left in buffer_.
    int Exchange(uint16_t type, uint16_t flags, const inet_diag_req_v2& body, const nlmsghdr** answer) {
        DiagRequest request{};
        request.header.nlmsg_len = sizeof(request);
        request.header.nlmsg_type = type;
        request.header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
        request.header.nlmsg_seq = ++sequence_;
        request.body = body;
        if (int rc = transport_.Send(&request, sizeof(request)); rc != 0) return rc;
        for (;;) {
            size_t received = 0;
            if (int rc = transport_.Receive(buffer_, sizeof(buffer_), &received); rc != 0) {
                if (rc == EINTR) continue;
                return rc;
            }
            auto* message = reinterpret_cast<const nlmsghdr*>(buffer_);
            auto remaining = static_cast<unsigned int>(received);
            for (; NLMSG_OK(message, remaining); message = NLMSG_NEXT(message, remaining)) {
                if (message->nlmsg_seq != sequence_) continue;  // stale answer to an earlier request
                if (message->nlmsg_type == NLMSG_ERROR) {
                    const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                    if (failure->error != 0) return -failure->error;
                }
                *answer = message;
                return 0;
            }
        }
    }

private:
    SockDiagTransport& transport_;
    int error_;
    uint32_t sequence_ = 0;
    alignas(nlmsghdr) unsigned char buffer_[8192];
};

void PutAddress(int family, in_addr address, __be32 out[4]) {
    std::memset(out, 0, 4 * sizeof(__be32));
    if (family == AF_INET) {
        out[0] = address.s_addr;
    } else {  // IPv4-mapped IPv6, as a dual-stack socket carries an IPv4 peer
        out[2] = htonl(0xFFFFU);
        out[3] = address.s_addr;
    }
}

// Destroys the socket of this family whose own end is `source` and whose peer is `destination`.
int DestroySocket(DiagSocket& diag, int family, const Endpoint& source, const Endpoint& destination) {
    inet_diag_req_v2 query{};
    query.sdiag_family = static_cast<uint8_t>(family);
    query.sdiag_protocol = IPPROTO_TCP;
    query.idiag_states = ~0U;
    query.id.idiag_sport = htons(source.port);
    query.id.idiag_dport = htons(destination.port);
    PutAddress(family, source.address, query.id.idiag_src);
    PutAddress(family, destination.address, query.id.idiag_dst);
    query.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    // Look the socket up first: the kernel's single-socket lookup falls back to a
    // listener on the port, and a reset must never take down a listening socket.
    const nlmsghdr* answer = nullptr;
    if (int rc = diag.Exchange(SOCK_DIAG_BY_FAMILY, 0, query, &answer); rc != 0) return rc;
    if (answer->nlmsg_type != SOCK_DIAG_BY_FAMILY || answer->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return ENOENT;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(answer));
    if (found->idiag_state == TCP_LISTEN || found->id.idiag_sport != query.id.idiag_sport ||
        found->id.idiag_dport != query.id.idiag_dport ||
        std::memcmp(found->id.idiag_src, query.id.idiag_src, sizeof(query.id.idiag_src)) != 0 ||
        std::memcmp(found->id.idiag_dst, query.id.idiag_dst, sizeof(query.id.idiag_dst)) != 0)
        return ENOENT;

    // The cookie names exactly the socket just seen, not whatever holds the tuple by now.
    inet_diag_req_v2 destroy = query;
    destroy.id = found->id;
    return diag.Exchange(SOCK_DESTROY, NLM_F_ACK, destroy, &answer);
}

int DestroyConnectionEnd(DiagSocket& diag, const Endpoint& source, const Endpoint& destination) {
    int rc = DestroySocket(diag, AF_INET, source, destination);
    if (rc == ENOENT) rc = DestroySocket(diag, AF_INET6, source, destination);
    return rc;
}

bool ParseEndpoint(const char* text, uint16_t port, Endpoint* out) {
    // inet_aton accepts the same forms as inet_addr, which the Windows build uses.
    if (text == nullptr || inet_aton(text, &out->address) == 0) return false;
    out->port = port;
    return true;
}

}  // namespace

void SetSockDiagTransport(SockDiagTransport* transport) { g_transport.store(transport, std::memory_order_release); }

uint32_t ResetTcpConnection(const char* localAddress, uint16_t localPort, const char* remoteAddress,
                            uint16_t remotePort) {
    Endpoint local{};
    Endpoint remote{};
    if (!ParseEndpoint(localAddress, localPort, &local) || !ParseEndpoint(remoteAddress, remotePort, &remote))
        return EINVAL;
    KernelSockDiag kernel;
    SockDiagTransport* transport = g_transport.load(std::memory_order_acquire);
    DiagSocket diag(transport != nullptr ? *transport : kernel);
    if (diag.error() != 0) return static_cast<uint32_t>(diag.error());

    // Deleting the TCP table entry on Windows aborts both ends of a connection
    // on this host; here each end is a socket of its own.
    int forward = DestroyConnectionEnd(diag, local, remote);
    int reverse = DestroyConnectionEnd(diag, remote, local);
    if (forward == 0 || reverse == 0) return 0;
    return static_cast<uint32_t>(forward != ENOENT ? forward : reverse);
}

}  // namespace platform
