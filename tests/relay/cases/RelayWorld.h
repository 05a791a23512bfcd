// SPDX-License-Identifier: MIT
// What the relay tests put around `quorhost relay`: a small HTTP upstream on
// real sockets, the relay as a child process whose JSON lines are read as
// they come, and a blocking client.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/Sha1.h"

#include "LoopbackServer.h"

namespace relay_test {

using nlohmann::json;
using namespace std::chrono_literals;

// An HTTP/1.1 server on 127.0.0.1, one thread a connection. By path:
//   /close            closes without answering      /stall      never answers (it or what follows)
//   /reset            half a response, then a reset /304        a 304 without framing
//   /big?n=N          N body bytes                  /slow-upload  reads its body a second late
//   /ws               with Upgrade: websocket, a 101 and then an echo
//   anything else     200 "ok PATH BODYBYTES\n"
// A client that starts with "SSH-" gets its bytes echoed.
class Upstream : public LoopbackServer {
public:
    Upstream() { Listen(4096); }
    ~Upstream() override { StopServing(); }
    // "METHOD PATH" of every request head received, in order.
    std::vector<std::string> Requests() const;
    bool Saw(const std::string& path) const;
    // Forgets the requests received so far.
    void Forget();
    static std::string DownloadBody();

private:
    void Serve(int fd) override;

    mutable std::mutex lock_;
    std::vector<std::string> requests_;
};

class RelayProcess {
public:
    RelayProcess() = default;
    ~RelayProcess();
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    // Starts quorhost relay with JSON events on a free loopback port (unless
    // extra has a --listen) and 127.0.0.1:upstreamPort as its upstream (unless
    // 0: extra names them); false (with a message in error()) when it does not
    // come up. stall: its standard output is read up to the start line only,
    // then left to fill.
    bool Start(uint16_t upstreamPort, const std::vector<std::string>& extra, const std::filesystem::path& dir,
               bool stall = false);
    // Starts quorhost with these arguments alone (after the program's name).
    bool Launch(std::vector<std::string> args, const std::filesystem::path& dir, bool stall = false);
    // The relay runs under this command (`prlimit --nofile=N --`), from the next start on.
    void RunUnder(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string& error() const { return error_; }

    // The first JSON line, among those seen and those still to come, that matches.
    std::optional<json> WaitFor(const std::function<bool(const json&)>& match, std::chrono::milliseconds timeout = 20s);
    // The close event of connection conn.
    std::optional<json> Closed(uint64_t conn, std::chrono::milliseconds timeout = 20s);
    std::vector<json> Lines() const;
    void Signal(int signal) const;
    // Sends SIGTERM and waits for the exit: its status, or -1 when it had to be killed.
    int Stop(std::chrono::milliseconds timeout = 30s);
    // The summary it printed at exit (the line's "summary" object), on its
    // standard output or, where that did not take it, on stderr.
    std::optional<json> ExitSummary() const;
    long RssKiB() const;
    std::string Stderr() const;

private:
    void ReadLines(int fd, bool stall);

    std::vector<std::string> launcher_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    int status_ = -1;
    std::string error_;
    std::filesystem::path stderrPath_;
    std::thread reader_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<json> lines_;
    bool ended_ = false;
    int stalledFd_ = -1;  // the pipe's end left unread, closed once the relay has ended
};

// A blocking client socket with a receive timeout, so that no test hangs.
class Client {
public:
    // To 127.0.0.1, or to ::1 when v6.
    explicit Client(uint16_t port, std::chrono::milliseconds timeout = 15s, bool v6 = false);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    uint16_t localPort() const;
    bool Send(std::string_view bytes);
    // Reads one response: its head and a Content-Length body; empty when the
    // connection ends first.
    std::string ReadResponse();
    // Reads until the end; error is the errno of a failed read (ECONNRESET), 0 at EOF.
    std::string ReadToEnd(int* error);
    // Closes with a reset instead of a FIN.
    void Abort();

private:
    int fd_ = -1;
    std::string buffered_;
};

// The relay's JSON lines: "event_type" names the event, its fields sit in an
// object of that name (a scan's URL in "http").
bool IsEvent(const json& line, const char* type);
std::string Text(const json& line, const char* object, const char* field);

std::string Get(const std::string& path, bool close = false);
int StatusOf(const std::string& response);
std::string BodyOf(const std::string& response);
using quortest::Sha1Hex;
void WriteFile(const std::filesystem::path& path, const std::string& text);
std::vector<std::string> FileLines(const std::filesystem::path& path);

}  // namespace relay_test
