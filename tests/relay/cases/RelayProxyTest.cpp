// SPDX-License-Identifier: MIT
// quorhost relay in front of a site as a load balancer's neighbour: the
// PROXY protocol both ways against nginx's proxy_protocol listener, several
// upstreams with failover, the connect timeout, and IPv6 loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "RelayFixture.h"
#include "RelayWorld.h"

// Runs the relay between a test client and real or deliberately broken upstreams, and checks what
// each side reports. Nginx echoes the address the PROXY header gave it, Blackhole makes a connect
// hang, and V2Header builds binary headers to send in front of a request. Most exchanges go
// through a fresh client connection whose whole reply is read, so each request makes the relay
// choose an upstream anew. Counters such as upstream_failures come from the summary the relay
// leaves at exit, so they are compared after ExpectCleanExit has drained it.
extern char** environ;

namespace relay_test {
namespace {

namespace fs = std::filesystem;

// A port nothing listens on now: bound, read and let go.
uint16_t FreePort(int family) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_loopback;
        length = sizeof(in6);
    } else {
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(in);
    }
    // The zeroed address still has port 0 here, which makes the kernel pick a free port;
    // getsockname then reads back the one it chose.
    bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                    : reinterpret_cast<sockaddr_in&>(address).sin_port);
}

// nginx with a proxy_protocol listener on 127.0.0.1 and on [::1]: its answer
// names the address and port the PROXY header gave it.
class Nginx {
public:
    explicit Nginx(const fs::path& dir) {
        // Returning here leaves pid_ at -1 and up_ false, so the destructor does nothing and the
        // tests see up() false and skip.
        if (access("/usr/sbin/nginx", X_OK) != 0) return;
        port4_ = FreePort(AF_INET);
        port6_ = FreePort(AF_INET6);
        const fs::path root = dir / "nginx";
        fs::create_directories(root);
        // With no daemon and no master process, the spawned pid is the one server process, so the
        // destructor's signal and wait reach it directly. The pid file, logs and temp paths are
        // all put under root, which keeps nginx's files inside the test's folder.
        WriteFile(root / "nginx.conf",
                  "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + (root / "nginx.pid").string() +
                      ";\nerror_log " + (root / "error.log").string() +
                      " info;\nevents {}\nhttp {\n"
                      "  access_log " +
                      (root / "access.log").string() +
                      ";\n"
                      "  client_body_temp_path " +
                      root.string() + ";\n  proxy_temp_path " + root.string() + ";\n  fastcgi_temp_path " +
                      root.string() + ";\n  uwsgi_temp_path " + root.string() + ";\n  scgi_temp_path " + root.string() +
                      ";\n"
                      "  server {\n"
                      "    listen 127.0.0.1:" +
                      std::to_string(port4_) + " proxy_protocol;\n    listen [::1]:" + std::to_string(port6_) +
                      " proxy_protocol;\n"
                      "    location / { default_type text/plain; return 200 \"client $proxy_protocol_addr "
                      "$proxy_protocol_port\\n\"; }\n"
                      "  }\n}\n");
        std::vector<std::string> args = {"/usr/sbin/nginx", "-p", root.string(), "-c", (root / "nginx.conf").string()};
        // posix_spawn takes mutable, null-terminated pointers. They point into the strings of
        // args, so args must stay alive and unchanged until the spawn returns.
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (root / "stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // posix_spawn returns an error number and may leave pid_ unspecified on failure; -1 makes
        // both the wait loop below and the destructor pass it by.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Both listeners must accept before up_ is set, as the tests use either family. The pauses
        // between up to 100 tries add up to about 5 s; after that up_ stays false, though the
        // destructor still stops the process.
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            Client probe4(port4_, 1s);
            Client probe6(port6_, 1s, true);
            if (probe4.ok() && probe6.ok()) {
                up_ = true;
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    ~Nginx() {
        // The guard matters because kill with -1 would signal every process this user may signal.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        // Reaps the child, so nginx has ended before the test's folder is removed in TearDown.
        waitpid(pid_, &status, 0);
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    bool up() const { return up_; }
    uint16_t port4() const { return port4_; }
    uint16_t port6() const { return port6_; }

private:
    pid_t pid_ = -1;
    uint16_t port4_ = 0;
    uint16_t port6_ = 0;
    bool up_ = false;
};

// A listener whose accept queue is full: the kernel drops every further SYN,
// so a connect to it neither succeeds nor fails until it gives up.
class Blackhole {
public:
    Blackhole() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        // With a backlog of 0 Linux still queues one finished connection, so more than one filler
        // is needed to be sure the queue is full. Nothing here calls accept, so the queue never
        // empties.
        listen(listener_, 0);
        socklen_t length = sizeof(address);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        for (int& fd : fillers_) {
            // Non-blocking, because a filler that finds the queue full would otherwise hang in
            // connect just as the relay is meant to.
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        }
        // Gives the loopback handshakes time to finish, so the queue is full before the port is
        // handed out.
        std::this_thread::sleep_for(100ms);
    }
    ~Blackhole() {
        // The fillers stay open for the object's whole life, since they are what keeps the queue
        // occupied.
        for (const int fd : fillers_) close(fd);
        close(listener_);
    }
    Blackhole(const Blackhole&) = delete;
    Blackhole& operator=(const Blackhole&) = delete;
    uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    int fillers_[3] = {-1, -1, -1};
    uint16_t port_ = 0;
};

// Builds a PROXY v2 header: a 12-byte signature, the version and command byte, the family and
// protocol byte, the block's length in two big-endian bytes, then the block. The length is taken
// from block, so it covers the addresses and any TLVs; it must fit in 16 bits.
std::string V2Header(const std::string& block, uint8_t command, uint8_t family) {
    // The explicit 12 is needed because the signature holds a NUL, at which a plain C string would
    // end.
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    header.push_back(static_cast<char>(command));
    header.push_back(static_cast<char>(family));
    header.push_back(static_cast<char>(block.size() >> 8));
    header.push_back(static_cast<char>(block.size() & 0xFF));
    return header + block;
}

// 2001:db8::7 port 4242 to 2001:db8::1 port 80, with a TLV after the addresses.
std::string V2Tcp6Header() {
    std::string block;
    for (const char* text : {"2001:db8::7", "2001:db8::1"}) {
        in6_addr address{};
        inet_pton(AF_INET6, text, &address);
        block.append(reinterpret_cast<const char*>(&address), sizeof(address));
    }
    // The ports in network byte order: 0x1092 is 4242 and 0x0050 is 80. The lengths here and below
    // are explicit because of the NUL bytes.
    block += std::string("\x10\x92\x00\x50", 4);
    block += std::string("\x04\x00\x03xyz", 6);  // a NOOP TLV
    // 0x21 as the command is version 2 with PROXY, and as the family is TCP over IPv6. The block
    // is 16 + 16 + 4 + 6 = 42 bytes, so the length bytes are 0x00 0x2A.
    return V2Header(block, 0x21, 0x21);
}

// Adds to the folder fixture a relay whose upstreams come from its options, a one-shot exchange,
// and a lookup of the relay's connection event by client address.
class RelayProxyTest : public RelayFolderTest {
protected:
    // The relay with the upstreams and options of extra alone.
    std::unique_ptr<RelayProcess> StartRelay(std::vector<std::string> extra) {
        extra.insert(extra.begin(), {"--threads", "2", "--grace", "2"});
        // Port 0 tells Relay that extra names the upstreams, on the command line or through a
        // config file.
        return Relay(0, extra);
    }

    // One request through a fresh connection, whatever goes before it: the whole reply.
    static std::string Exchange(uint16_t port, const std::string& prefix, const std::string& path, bool v6 = false,
                                uint16_t* localPort = nullptr) {
        Client client(port, 15s, v6);
        EXPECT_TRUE(client.ok());
        // The port the kernel gave this client; callers compare it with what nginx and the relay's
        // events report.
        if (localPort != nullptr) *localPort = client.localPort();
        // The prefix and the request go out in one send, so a PROXY header and the request after
        // it can arrive in the same read.
        EXPECT_TRUE(client.Send(prefix + Get(path, true)));
        int error = 0;
        return client.ReadToEnd(&error);
    }

    // The relay's connection event whose client is src_ip:src_port.
    static std::optional<json> ConnectionFrom(RelayProcess& relay, const std::string& ip, uint16_t port) {
        return relay.WaitFor([&](const json& line) {
            // The defaults make an event without these fields simply not match. The port is
            // compared too, since several clients share one loopback address.
            return IsEvent(line, "connection") && line.value("src_ip", "") == ip && line.value("src_port", 0) == port;
        });
    }
};

TEST_F(RelayProxyTest, NginxSeesTheClientThroughSendProxy) {
    Nginx nginx(dir_);
    if (!nginx.up()) GTEST_SKIP() << "nginx is not installed or did not start";
    struct Case {
        const char* option;
        bool v6;
    };
    // Both header versions over both address families. In the IPv6 cases the relay listens on
    // [::1] as well, so that the client's own address is ::1.
    for (const Case& c : {Case{"--send-proxy", false}, Case{"--send-proxy-v2", false}, Case{"--send-proxy", true},
                          Case{"--send-proxy-v2", true}}) {
        SCOPED_TRACE(std::string(c.option) + (c.v6 ? " over IPv6" : " over IPv4"));
        auto relay =
            c.v6 ? StartRelay({"--listen", "[::1]:0", "--upstream", "[::1]:" + std::to_string(nginx.port6()), c.option})
                 : StartRelay({"--upstream", "127.0.0.1:" + std::to_string(nginx.port4()), c.option});
        ASSERT_TRUE(relay);
        // Two connections through one relay, each with a client port of its own, show that the
        // header is made for each connection.
        for (int i = 0; i < 2; ++i) {
            uint16_t clientPort = 0;
            const std::string reply = Exchange(relay->port(), "", "/who", c.v6, &clientPort);
            EXPECT_EQ(StatusOf(reply), 200) << reply;
            // The relay's socket to nginx has another port, so this matches only if the header
            // carried the client's.
            EXPECT_EQ(BodyOf(reply),
                      std::string("client ") + (c.v6 ? "::1 " : "127.0.0.1 ") + std::to_string(clientPort) + "\n");
            EXPECT_TRUE(ConnectionFrom(*relay, c.v6 ? "::1" : "127.0.0.1", clientPort));
        }
        ExpectCleanExit(*relay);
    }
}

TEST_F(RelayProxyTest, AcceptProxyCarriesTheBalancersClientOn) {
    Nginx nginx(dir_);
    if (!nginx.up()) GTEST_SKIP() << "nginx is not installed or did not start";
    // Headers of either version come in and v2 goes out, so the v1 cases also show the client
    // being re-encoded. The one-second head timeout is for the unfinished header near the end.
    auto relay = StartRelay({"--upstream", "127.0.0.1:" + std::to_string(nginx.port4()), "--accept-proxy",
                             "--send-proxy-v2", "--head-timeout", "1"});
    ASSERT_TRUE(relay);
    struct Case {
        const char* name;
        std::string header;
        std::string ip;  // "" : the client's own socket address
        uint16_t port;
    };
    // The client named in a header need not share the socket's family: the TCP6 cases arrive over
    // IPv4 and go on to nginx's IPv4 listener. LOCAL carries no addresses, so there the real
    // socket's address is expected.
    const std::vector<Case> cases = {
        {"v1 TCP4", "PROXY TCP4 192.0.2.7 198.51.100.1 4242 80\r\n", "192.0.2.7", 4242},
        {"v1 TCP6", "PROXY TCP6 2001:db8::9 2001:db8::1 4343 80\r\n", "2001:db8::9", 4343},
        {"v2 TCP6 with a TLV", V2Tcp6Header(), "2001:db8::7", 4242},
        {"v2 LOCAL: the socket's own", V2Header("", 0x20, 0x00), "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t clientPort = 0;
        const std::string reply = Exchange(relay->port(), c.header, "/who", false, &clientPort);
        const std::string ip = c.ip.empty() ? "127.0.0.1" : c.ip;
        const uint16_t port = c.ip.empty() ? clientPort : c.port;
        EXPECT_EQ(StatusOf(reply), 200) << reply;
        EXPECT_EQ(BodyOf(reply), "client " + ip + " " + std::to_string(port) + "\n");
        // The relay's own events name that client too.
        const auto opened = ConnectionFrom(*relay, ip, port);
        ASSERT_TRUE(opened);
        // Scan events are tied to their connection by conn, so the id from the connection event
        // picks out this client's scan.
        const auto scan = relay->WaitFor(
            [&](const json& line) { return IsEvent(line, "scan") && line["conn"] == (*opened)["conn"]; });
        ASSERT_TRUE(scan);
        EXPECT_EQ((*scan)["src_ip"], ip);
    }
    {
        SCOPED_TRACE("a header cut across reads, the request after it in the same read as its end");
        Client client(relay->port());
        const std::string header = "PROXY TCP4 192.0.2.8 198.51.100.1 4545 80\r\n";
        // The first 9 bytes are "PROXY TCP", which ends inside the protocol word. The pause after
        // them lets the relay read that piece alone.
        ASSERT_TRUE(client.Send(header.substr(0, 9)));
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(client.Send(header.substr(9) + Get("/cut", true)));
        int error = 0;
        EXPECT_EQ(BodyOf(client.ReadToEnd(&error)), "client 192.0.2.8 4545\n");
    }
    // An independent sender of the header, tried only where curl is installed. Its local port
    // isn't known here, so just the start of the reply is compared.
    if (access("/usr/bin/curl", X_OK) == 0) {
        SCOPED_TRACE("curl --haproxy-protocol");
        const std::string command =
            "/usr/bin/curl -s --max-time 10 --haproxy-protocol http://127.0.0.1:" + std::to_string(relay->port()) +
            "/curl";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char buffer[256] = {};
        // One byte is held back and the buffer starts zeroed, so it stays terminated for the
        // failure message.
        const size_t got = fread(buffer, 1, sizeof(buffer) - 1, pipe);
        pclose(pipe);
        EXPECT_EQ(std::string(buffer, got).rfind("client 127.0.0.1 ", 0), 0u) << buffer;
    }
    {
        SCOPED_TRACE("no header, a broken one, one cut short: closed without a byte, nothing reaches nginx");
        // In turn: a request with no header, a port of 99999 that is over the 16-bit limit of
        // 65535, and a v2 signature whose last letter is wrong.
        for (const std::string& start :
             {Get("/plain"), std::string("PROXY TCP4 1.2.3.4 5.6.7.8 1 99999\r\n") + Get("/bad-port"),
              std::string("\r\n\r\n\0\r\nQUIX\n", 12) + Get("/bad-v2")}) {
            Client client(relay->port());
            ASSERT_TRUE(client.Send(start));
            int error = 0;
            EXPECT_EQ(client.ReadToEnd(&error), "");
        }
        Client slow(relay->port());
        ASSERT_TRUE(slow.Send("PROXY TCP4 192.0.2.7 "));
        const auto start = std::chrono::steady_clock::now();
        int error = 0;
        EXPECT_EQ(slow.ReadToEnd(&error), "");
        // The clock starts after the send, so the bound sits a little under the one-second head
        // timeout. It shows that the relay waited for the rest of the header rather than refusing
        // the partial line at once.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    }
    const json summary = ExpectCleanExit(*relay);
    // Three bad starts and the slow one make 4. The slow one counts as a refused PROXY header,
    // which is why the head timeouts stay at 0.
    EXPECT_EQ(summary["proxy_refused"], 4);
    EXPECT_EQ(summary["timeouts"]["head"], 0);
}

TEST_F(RelayProxyTest, FailoverAnswersEveryRequest) {
    // Held by pointer so that it can be stopped midway through the test, while second lives to the
    // end.
    auto first = std::make_unique<Upstream>();
    Upstream second;
    uint16_t closedPort = 0;
    {
        // Started and destroyed only to learn a port that refuses connections once the scope ends.
        Upstream gone;
        closedPort = gone.port();
    }
    {
        SCOPED_TRACE("one of two, from the config file, is a closed port: tried once, then skipped");
        const fs::path config = dir_ / "relay.toml";
        WriteFile(config, "upstream = [\"127.0.0.1:" + std::to_string(closedPort) +
                              "\", \"127.0.0.1:" + std::to_string(second.port()) + "\"]\n");
        auto relay = StartRelay({"--config", config.string()});
        ASSERT_TRUE(relay);
        for (int i = 0; i < 6; ++i) {
            const std::string reply = Exchange(relay->port(), "", "/a" + std::to_string(i));
            EXPECT_EQ(StatusOf(reply), 200) << reply;
        }
        const json summary = ExpectCleanExit(*relay);
        // One failure over six requests: the connection that met the closed port moved on to
        // second, and the later ones did not try that port again. The client saw none of it, hence
        // no 502 and all six requests at second.
        EXPECT_EQ(summary["upstream_failures"], 1);
        EXPECT_EQ(summary["bad_gateway"], 0);
        EXPECT_EQ(second.Requests().size(), 6u);
    }
    // Clears the six requests from above, so that the counts below start from zero.
    second.Forget();
    {
        SCOPED_TRACE("both up: taken in turn; one stopped: the other takes every later connection");
        auto relay = StartRelay({"--upstream", "127.0.0.1:" + std::to_string(first->port()), "--upstream",
                                 "127.0.0.1:" + std::to_string(second.port())});
        ASSERT_TRUE(relay);
        // Four connections shared in turn make two requests at each upstream.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(StatusOf(Exchange(relay->port(), "", "/b" + std::to_string(i))), 200);
        EXPECT_EQ(first->Requests().size(), 2u);
        EXPECT_EQ(second.Requests().size(), 2u);
        // Stops the first upstream under a running relay, which has to find out from a failed
        // connect.
        first.reset();
        for (int i = 0; i < 6; ++i) {
            const std::string reply = Exchange(relay->port(), "", "/c" + std::to_string(i));
            EXPECT_EQ(StatusOf(reply), 200) << reply;
        }
        // The 2 from before plus all 6 of the later ones; the request that met the stopped
        // upstream was carried over, not lost.
        EXPECT_EQ(second.Requests().size(), 8u);
        const json summary = ExpectCleanExit(*relay);
        EXPECT_EQ(summary["upstream_failures"], 1);
    }
    {
        SCOPED_TRACE("every upstream down: a 502");
        auto relay = StartRelay({"--upstream", "127.0.0.1:" + std::to_string(closedPort), "--upstream",
                                 "127.0.0.1:" + std::to_string(FreePort(AF_INET))});
        ASSERT_TRUE(relay);
        // The second request shows that a relay which has already seen its upstreams fail still
        // answers with a 502.
        for (int i = 0; i < 2; ++i) EXPECT_EQ(StatusOf(Exchange(relay->port(), "", "/d")), 502);
        const json summary = ExpectCleanExit(*relay);
        EXPECT_EQ(summary["bad_gateway"], 2);
    }
}

// Covers a connect that hangs instead of being refused: the relay's own timeout has to end it, and
// the answer is a 504 where refused upstreams give a 502.
TEST_F(RelayProxyTest, AnUpstreamThatNeverAcceptsTimesOut) {
    Blackhole blackhole;
    Upstream good;
    {
        SCOPED_TRACE("alone: the client gets a 504 after the connect timeout");
        auto relay =
            StartRelay({"--upstream", "127.0.0.1:" + std::to_string(blackhole.port()), "--connect-timeout", "0.5"});
        ASSERT_TRUE(relay);
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = Exchange(relay->port(), "", "/slow");
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(StatusOf(reply), 504) << reply;
        // The lower bound leaves 50 ms of slack under the 0.5 s timeout. The upper one shows that
        // the relay gave up by itself, well before the kernel would stop resending its SYN.
        EXPECT_GE(took, 450ms);
        EXPECT_LT(took, 5s);
        const json summary = ExpectCleanExit(*relay);
        EXPECT_EQ(summary["timeouts"]["connect"], 1);
    }
    {
        SCOPED_TRACE("beside a good one: the good one answers, the silent one is skipped after");
        auto relay = StartRelay({"--upstream", "127.0.0.1:" + std::to_string(blackhole.port()), "--upstream",
                                 "127.0.0.1:" + std::to_string(good.port()), "--connect-timeout", "0.5"});
        ASSERT_TRUE(relay);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(StatusOf(Exchange(relay->port(), "", "/e")), 200);
        const json summary = ExpectCleanExit(*relay);
        // One timeout over four requests: the connection that met the silent upstream waited and
        // then moved to the good one, which therefore served all four.
        EXPECT_EQ(summary["timeouts"]["connect"], 1);
        EXPECT_EQ(good.Requests().size(), 4u);
    }
}

}  // namespace
}  // namespace relay_test
