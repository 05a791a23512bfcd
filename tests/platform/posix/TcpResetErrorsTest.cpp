// SPDX-License-Identifier: MIT
// ResetTcpConnection against a stand-in for the kernel's socket-diagnostics
// interface, for the answers that a real kernel gives only without
// privileges, after a lost reply, in a race, or when its lookup falls back to
// the listener on a port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/posix/SockDiagTransport.h"

namespace {

// The connection that every reset below asks for, with distinct addresses
// and ports so that a swapped field cannot go unnoticed.
constexpr const char* kLocalAddress = "10.0.0.1";
constexpr uint16_t kLocalPort = 8080;
constexpr const char* kRemoteAddress = "10.0.0.2";
constexpr uint16_t kRemotePort = 50000;

struct FakeSocket {
    std::string name;
    inet_diag_sockid id;  // cookie assigned by the kernel
    uint8_t family;
    uint8_t state;
    bool destroyed = false;
};

// An IPv4 end as a socket of this family sees it; an IPv6 socket of a dual-stack
// listener carries IPv4-mapped addresses.
void PutAddress(uint8_t family, const char* text, __be32 out[4]) {
    std::memset(out, 0, 4 * sizeof(__be32));
    if (family == AF_INET) {
        inet_pton(AF_INET, text, out);
    } else {
        inet_pton(AF_INET6, ("::ffff:" + std::string(text)).c_str(), out);
    }
}

inet_diag_sockid SocketId(uint8_t family, const char* source, uint16_t sourcePort, const char* destination,
                          uint16_t destinationPort) {
    inet_diag_sockid id{};
    PutAddress(family, source, id.idiag_src);
    PutAddress(family, destination, id.idiag_dst);
    id.idiag_sport = htons(sourcePort);
    id.idiag_dport = htons(destinationPort);
    return id;
}

bool SameTuple(const inet_diag_sockid& a, const inet_diag_sockid& b) {
    return a.idiag_sport == b.idiag_sport && a.idiag_dport == b.idiag_dport &&
           std::memcmp(a.idiag_src, b.idiag_src, sizeof(a.idiag_src)) == 0 &&
           std::memcmp(a.idiag_dst, b.idiag_dst, sizeof(a.idiag_dst)) == 0;
}

struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// One netlink message: header and payload, padded as the kernel pads them.
std::string Message(uint16_t type, uint32_t sequence, const void* payload, size_t size) {
    std::string bytes(NLMSG_SPACE(size), '\0');
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(size));
    header.nlmsg_type = type;
    header.nlmsg_seq = sequence;
    std::memcpy(bytes.data(), &header, sizeof(header));
    std::memcpy(bytes.data() + NLMSG_HDRLEN, payload, size);
    return bytes;
}

// An error answer, or with 0 the acknowledgement of a request.
std::string ErrorMessage(uint32_t sequence, int error) {
    nlmsgerr failure{};
    failure.error = -error;
    failure.msg.nlmsg_seq = sequence;
    return Message(NLMSG_ERROR, sequence, &failure, sizeof(failure));
}

std::string SocketMessage(uint32_t sequence, const FakeSocket& socket) {
    inet_diag_msg found{};
    found.idiag_family = socket.family;
    found.idiag_state = socket.state;
    found.id = socket.id;
    return Message(SOCK_DIAG_BY_FAMILY, sequence, &found, sizeof(found));
}

// What the kernel's sock_diag does with the two requests a reset sends: a
// lookup of one socket, which falls back to a listener on the port, and a
// destroy of the socket the cookie names. Faults are set per test.
class FakeKernel final : public platform::SockDiagTransport {
public:
    std::vector<FakeSocket> sockets;
    std::vector<Request> requests;
    int opens = 0;
    int closes = 0;

    int openError = 0;
    // The errno of the n-th send (1-based), 0 where it goes through.
    std::function<int(size_t)> sendError = [](size_t) { return 0; };
    // Receive fails with these first, one a call, and with receiveErrorAlways
    // for good once set.
    std::deque<int> receiveErrors;
    int receiveErrorAlways = 0;
    // The errno with which every destroy is refused.
    int destroyError = 0;
    // Edits the datagrams that answer a request before they are queued.
    std::function<void(const Request&, std::vector<std::string>&)> tamper;

    void AddSocket(const std::string& name, uint8_t family, const char* source, uint16_t sourcePort,
                   const char* destination, uint16_t destinationPort, uint8_t state = TCP_ESTABLISHED) {
        FakeSocket socket{name, SocketId(family, source, sourcePort, destination, destinationPort), family, state};
        socket.id.idiag_cookie[0] = static_cast<uint32_t>(0xC00C1E00 + sockets.size());
        socket.id.idiag_cookie[1] = 0x5EED;
        sockets.push_back(socket);
    }
    // The connection's two ends and the listener that accepted it.
    void AddConnection(uint8_t serverFamily = AF_INET) {
        AddSocket("server end", serverFamily, kLocalAddress, kLocalPort, kRemoteAddress, kRemotePort);
        AddSocket("client end", AF_INET, kRemoteAddress, kRemotePort, kLocalAddress, kLocalPort);
        AddListener();
    }
    void AddListener() { AddSocket("listener", AF_INET, "0.0.0.0", kLocalPort, "0.0.0.0", 0, TCP_LISTEN); }

    std::vector<std::string> Destroyed() const {
        std::vector<std::string> names;
        for (const FakeSocket& socket : sockets)
            if (socket.destroyed) names.push_back(socket.name);
        return names;
    }
    size_t Requests(uint16_t type) const {
        return static_cast<size_t>(std::count_if(requests.begin(), requests.end(),
                                                 [type](const Request& r) { return r.header.nlmsg_type == type; }));
    }

    int Open() override {
        ++opens;
        return openError;
    }
    void Close() override { ++closes; }

    int Send(const void* data, size_t length) override {
        EXPECT_EQ(length, sizeof(Request));
        Request request;
        std::memcpy(&request, data, sizeof(request));
        requests.push_back(request);
        if (int rc = sendError(requests.size()); rc != 0) return rc;
        std::vector<std::string> datagrams{Answer(request)};
        if (tamper) tamper(request, datagrams);
        for (std::string& datagram : datagrams)
            if (!datagram.empty()) queue_.push_back(std::move(datagram));
        return 0;
    }

    int Receive(void* buffer, size_t size, size_t* received) override {
        if (!receiveErrors.empty()) {
            const int rc = receiveErrors.front();
            receiveErrors.pop_front();
            return rc;
        }
        if (receiveErrorAlways != 0) return receiveErrorAlways;
        // Nothing more to come: the receive timeout.
        if (queue_.empty()) return EAGAIN;
        const std::string datagram = queue_.front();
        queue_.pop_front();
        *received = std::min(size, datagram.size());
        std::memcpy(buffer, datagram.data(), *received);
        return 0;
    }

private:
    std::string Answer(const Request& request) {
        const uint32_t sequence = request.header.nlmsg_seq;
        const inet_diag_req_v2& query = request.body;
        if (request.header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            for (const FakeSocket& socket : sockets)
                if (!socket.destroyed && socket.family == query.sdiag_family && SameTuple(socket.id, query.id))
                    return SocketMessage(sequence, socket);
            for (const FakeSocket& socket : sockets)
                if (!socket.destroyed && socket.family == query.sdiag_family && socket.state == TCP_LISTEN &&
                    socket.id.idiag_sport == query.id.idiag_sport)
                    return SocketMessage(sequence, socket);
            return ErrorMessage(sequence, ENOENT);
        }
        if (request.header.nlmsg_type == SOCK_DESTROY) {
            if (destroyError != 0) return ErrorMessage(sequence, destroyError);
            for (FakeSocket& socket : sockets) {
                if (socket.destroyed || socket.family != query.sdiag_family || !SameTuple(socket.id, query.id) ||
                    std::memcmp(socket.id.idiag_cookie, query.id.idiag_cookie, sizeof(socket.id.idiag_cookie)) != 0)
                    continue;
                socket.destroyed = true;
                // Success is answered only when asked for.
                return (request.header.nlmsg_flags & NLM_F_ACK) != 0 ? ErrorMessage(sequence, 0) : std::string();
            }
            return ErrorMessage(sequence, ENOENT);
        }
        return ErrorMessage(sequence, EINVAL);
    }

    std::deque<std::string> queue_;
};

uint32_t Reset() { return platform::ResetTcpConnection(kLocalAddress, kLocalPort, kRemoteAddress, kRemotePort); }

struct Case {
    const char* name;
    std::function<void(FakeKernel&)> setup;
    int expected;
    std::vector<std::string> destroyed;
};

// Resets the connection once with a kernel set up for the case; the kernel
// afterwards, for checks of its own.
FakeKernel RunCase(const Case& c) {
    SCOPED_TRACE(c.name);
    FakeKernel kernel;
    c.setup(kernel);
    platform::SetSockDiagTransport(&kernel);
    const uint32_t rc = Reset();
    platform::SetSockDiagTransport(nullptr);
    EXPECT_EQ(rc, static_cast<uint32_t>(c.expected)) << std::strerror(static_cast<int>(rc));
    EXPECT_EQ(kernel.Destroyed(), c.destroyed);
    // One socket a reset, closed again however the reset ended.
    EXPECT_EQ(kernel.opens, 1);
    EXPECT_EQ(kernel.closes, kernel.openError == 0 ? 1 : 0);
    return kernel;
}

class TcpResetErrorsTest : public ::testing::Test {
protected:
    // Later tests of this program reach the kernel's socket again.
    void TearDown() override { platform::SetSockDiagTransport(nullptr); }
};

TEST_F(TcpResetErrorsTest, BothEndsGoByTheCookieOfTheSocketTheLookupFound) {
    // On a dual-stack listener the server end is an IPv6 socket; the IPv4
    // lookup meets the listener first and is refused.
    for (const uint8_t serverFamily : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
        const FakeKernel kernel = RunCase({serverFamily == AF_INET ? "IPv4 server end" : "IPv6 server end",
                                           [serverFamily](FakeKernel& k) { k.AddConnection(serverFamily); },
                                           0,
                                           {"server end", "client end"}});
        EXPECT_EQ(kernel.Requests(SOCK_DESTROY), 2U);
        for (const Request& request : kernel.requests) {
            if (request.header.nlmsg_type == SOCK_DESTROY) {
                EXPECT_NE(request.header.nlmsg_flags & NLM_F_ACK, 0);
            }
        }
    }
}

// The kernel's single-socket lookup may answer with another socket than the
// one asked for; nothing but the asked connection is ever destroyed.
TEST_F(TcpResetErrorsTest, AnAnswerThatIsNotTheAskedConnectionDestroysNothing) {
    // Edits the answer of every lookup that found a socket.
    auto answerEdited = [](std::function<void(nlmsghdr&, inet_diag_msg&)> edit) {
        return [edit](FakeKernel& kernel) {
            kernel.AddConnection();
            kernel.tamper = [edit](const Request& request, std::vector<std::string>& datagrams) {
                auto* message = reinterpret_cast<nlmsghdr*>(datagrams[0].data());
                if (request.header.nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_type != SOCK_DIAG_BY_FAMILY)
                    return;
                edit(*message, *static_cast<inet_diag_msg*>(NLMSG_DATA(message)));
            };
        };
    };
    const Case cases[] = {
        {"only the listener holds the local port", [](FakeKernel& kernel) { kernel.AddListener(); }, ENOENT, {}},
        {"the tuple's socket is in the listening state",
         answerEdited([](nlmsghdr&, inet_diag_msg& found) { found.idiag_state = TCP_LISTEN; }),
         ENOENT,
         {}},
        {"another source port",
         answerEdited([](nlmsghdr&, inet_diag_msg& found) { found.id.idiag_sport ^= 1; }),
         ENOENT,
         {}},
        {"another destination port",
         answerEdited([](nlmsghdr&, inet_diag_msg& found) { found.id.idiag_dport ^= 1; }),
         ENOENT,
         {}},
        {"another source address",
         answerEdited([](nlmsghdr&, inet_diag_msg& found) { found.id.idiag_src[0] ^= 1; }),
         ENOENT,
         {}},
        {"another destination address",
         answerEdited([](nlmsghdr&, inet_diag_msg& found) { found.id.idiag_dst[3] ^= 1; }),
         ENOENT,
         {}},
        {"the socket in a message of another type",
         answerEdited([](nlmsghdr& header, inet_diag_msg&) { header.nlmsg_type = NLMSG_DONE; }),
         ENOENT,
         {}},
        {"a message that ends before the socket's fields",
         answerEdited([](nlmsghdr& header, inet_diag_msg&) {
             header.nlmsg_len = NLMSG_LENGTH(offsetof(inet_diag_msg, idiag_expires));
         }),
         ENOENT,
         {}},
        {"an acknowledgement in place of a socket",
         [](FakeKernel& kernel) {
             kernel.AddConnection();
             kernel.tamper = [](const Request& request, std::vector<std::string>& datagrams) {
                 if (request.header.nlmsg_type == SOCK_DIAG_BY_FAMILY)
                     datagrams = {ErrorMessage(request.header.nlmsg_seq, 0)};
             };
         },
         ENOENT,
         {}},
    };
    for (const Case& c : cases) {
        const FakeKernel kernel = RunCase(c);
        EXPECT_EQ(kernel.Requests(SOCK_DESTROY), 0U) << c.name;
        // Both ends were looked up in both families before giving up.
        EXPECT_EQ(kernel.Requests(SOCK_DIAG_BY_FAMILY), 4U) << c.name;
    }
}

// Answers carrying another sequence number belong to an earlier request; a
// reset skips them, in the same datagram or in one of their own.
TEST_F(TcpResetErrorsTest, StaleAnswersAreSkipped) {
    // Puts stale in front of every answer, or in a datagram before it.
    auto staleBefore = [](std::function<std::string(uint32_t)> stale, bool ownDatagram, int destroyError = 0) {
        return [stale, ownDatagram, destroyError](FakeKernel& kernel) {
            kernel.AddConnection();
            kernel.destroyError = destroyError;
            kernel.tamper = [stale, ownDatagram](const Request& request, std::vector<std::string>& datagrams) {
                const std::string old = stale(request.header.nlmsg_seq - 1);
                if (ownDatagram) {
                    datagrams.insert(datagrams.begin(), old);
                } else {
                    datagrams[0] = old + datagrams[0];
                }
            };
        };
    };
    const FakeSocket otherSocket{"other", SocketId(AF_INET, "10.9.9.9", 1, "10.8.8.8", 2), AF_INET, TCP_ESTABLISHED};
    const Case cases[] = {
        {"a refusal in the same datagram",
         staleBefore([](uint32_t s) { return ErrorMessage(s, EPERM); }, false),
         0,
         {"server end", "client end"}},
        {"another socket in a datagram of its own",
         staleBefore([otherSocket](uint32_t s) { return SocketMessage(s, otherSocket); }, true),
         0,
         {"server end", "client end"}},
        // A stale acknowledgement is no success of this request.
        {"an acknowledgement before a refusal",
         staleBefore([](uint32_t s) { return ErrorMessage(s, 0); }, false, EPERM),
         EPERM,
         {}},
        // The answer itself lost among stale ones: the receive timeout ends the wait.
        {"nothing but stale answers",
         [](FakeKernel& kernel) {
             kernel.AddConnection();
             kernel.tamper = [](const Request& request, std::vector<std::string>& datagrams) {
                 datagrams = {ErrorMessage(request.header.nlmsg_seq + 7, 0)};
             };
         },
         EAGAIN,
         {}},
    };
    for (const Case& c : cases) RunCase(c);
}

// A failed system call or a refusal comes back as its errno, unless the other
// end of the connection was destroyed, which is a success.
TEST_F(TcpResetErrorsTest, FailuresComeBackAsTheirErrno) {
    const Case cases[] = {
        {"no socket", [](FakeKernel& kernel) { kernel.openError = EMFILE; }, EMFILE, {}},
        {"every send fails",
         [](FakeKernel& kernel) {
             kernel.AddConnection();
             kernel.sendError = [](size_t) { return ENOBUFS; };
         },
         ENOBUFS,
         {}},
        {"every receive times out",
         [](FakeKernel& kernel) {
             kernel.AddConnection();
             kernel.receiveErrorAlways = EAGAIN;
         },
         EAGAIN,
         {}},
        {"an interrupted receive is made again",
         [](FakeKernel& kernel) {
             kernel.AddConnection();
             kernel.receiveErrors = {EINTR, EINTR};
         },
         0,
         {"server end", "client end"}},
        {"destroys refused without privileges",
         [](FakeKernel& kernel) {
             kernel.AddConnection();
             kernel.destroyError = EPERM;
         },
         EPERM,
         {}},
        {"destroys not built into the kernel",
         [](FakeKernel& kernel) {
             kernel.AddConnection();
             kernel.destroyError = EOPNOTSUPP;
         },
         EOPNOTSUPP,
         {}},
        // The sends are the server end's lookup and destroy, then the client end's.
        {"the server end's destroy is not sent",
         [](FakeKernel& kernel) {
             kernel.AddConnection();
             kernel.sendError = [](size_t n) { return n == 2 ? ENOBUFS : 0; };
         },
         0,
         {"client end"}},
        {"the client end's lookup is not sent",
         [](FakeKernel& kernel) {
             kernel.AddConnection();
             kernel.sendError = [](size_t n) { return n == 3 ? ENOBUFS : 0; };
         },
         0,
         {"server end"}},
        // A refusal outweighs the other end's absence, whichever end it is.
        {"only the server end exists, and is refused",
         [](FakeKernel& kernel) {
             kernel.AddSocket("server end", AF_INET, kLocalAddress, kLocalPort, kRemoteAddress, kRemotePort);
             kernel.destroyError = EPERM;
         },
         EPERM,
         {}},
        {"only the client end exists, and is refused",
         [](FakeKernel& kernel) {
             kernel.AddSocket("client end", AF_INET, kRemoteAddress, kRemotePort, kLocalAddress, kLocalPort);
             kernel.destroyError = EPERM;
         },
         EPERM,
         {}},
        {"neither end exists", [](FakeKernel&) {}, ENOENT, {}},
    };
    for (const Case& c : cases) {
        const FakeKernel kernel = RunCase(c);
        if (kernel.openError != 0) {
            EXPECT_TRUE(kernel.requests.empty()) << c.name;
        }
    }
}

}  // namespace
