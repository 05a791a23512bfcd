// SPDX-License-Identifier: MIT
#include "RelayWorld.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

// Carries test traffic from a client through a spawned relay to a local HTTP server and back.
// Server threads record each request head under a mutex before answering, so tests can compare
// what was sent with what arrived. The relay's output is drained by one reader thread, which
// parses it into a shared list and wakes waiters through a condition variable. Launch must succeed
// before port() is useful, and Stop joins the reader, so the collected lines are final after it
// unless output was stalled.
extern char** environ;

namespace relay_test {
namespace {

// Loops because send may take only part of the data: of 100 bytes it may accept 60, and the next
// pass sends the other 40. MSG_NOSIGNAL turns a closed peer into an error return instead of a
// SIGPIPE that would end the test process. A send timeout also returns false, possibly with some
// bytes already out.
bool WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t written = send(fd, data, length, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

void SetTimeout(int fd, std::chrono::milliseconds timeout) {
    timeval value{};
    // Splits milliseconds into whole seconds and the rest in microseconds: 1500 ms becomes 1 s and
    // 500000 us. A timeout of zero would mean no limit at all to the socket.
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof(value));
}

void ResetClose(int fd) {
    // Lingering switched on with a time of zero makes close() drop unsent data and send a reset.
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    close(fd);
}

size_t ContentLength(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Searching for the name with its leading line break keeps it from matching inside another
    // header's name or value. The head is lowercased first since header names ignore case, and 17
    // is the length of this search text. A missing header counts as an empty body.
    const size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

}  // namespace

// ---- Upstream ------------------------------------------------------------------------

std::vector<std::string> Upstream::Requests() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return requests_;
}

void Upstream::Forget() {
    const std::lock_guard<std::mutex> hold(lock_);
    requests_.clear();
}

// Matches by substring, with the space before the target anchoring its start, so "/big" also finds
// "GET /big?n=5". Requests() takes the lock and returns a copy, so the lock must not already be
// held here.
bool Upstream::Saw(const std::string& path) const {
    for (const std::string& request : Requests())
        if (request.find(" " + path) != std::string::npos) return true;
    return false;
}

std::string Upstream::DownloadBody() {
    std::string body = "MZ";
    // The same 6144 bytes on every call, the two letters included, so a test can compare a
    // download with a fresh copy. The filler runs 3, 10, 17 and wraps at a byte: i = 36 gives 255,
    // i = 37 gives 6.
    for (int i = 0; body.size() < 6144; ++i) body += static_cast<char>((i * 7 + 3) & 0xFF);
    return body;
}

void Upstream::Serve(int fd) {
    // A connection idle for 30 seconds makes recv fail, which ends this thread's loop like a
    // disconnect.
    SetTimeout(fd, 30s);
    auto finish = [&](bool reset) { Close(fd, reset); };
    std::string in;
    char buffer[65536];
    auto fill = [&]() {
        const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) return false;
        in.append(buffer, static_cast<size_t>(got));
        return true;
    };
    // After /stall nothing is answered; the heads that follow are still recorded.
    bool silent = false;
    while (!Stopping()) {
        size_t end = std::string::npos;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            if (in.rfind("SSH-", 0) == 0) {
                // Not HTTP: an echo.
                if (!WriteAll(fd, in.data(), in.size())) return finish(false);
                in.clear();
            }
            if (!fill()) return finish(false);
        }
        const std::string head = in.substr(0, end + 4);
        // Whatever followed the blank line stays in the buffer: it is the start of the body or,
        // with pipelining, the next request.
        in.erase(0, end + 4);
        const std::string line = head.substr(0, head.find("\r\n"));
        const size_t space = line.find(' ');
        const std::string method = line.substr(0, space);
        // Takes the text between the first two spaces: in "GET /a HTTP/1.1" they are at 3 and 6,
        // so two characters from 4 give "/a".
        const std::string path = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
        {
            // Recorded before the body is read or anything is answered, so a client holding its
            // response can count on the request being in the list. The lock is released before the
            // slow work below.
            const std::lock_guard<std::mutex> hold(lock_);
            requests_.push_back(method + " " + path);
        }
        // The wait comes before the rest of the body is read, so the sender's data piles up in the
        // socket buffers meanwhile.
        if (path.rfind("/slow-upload", 0) == 0) std::this_thread::sleep_for(1s);
        const size_t bodyLength = ContentLength(head);
        // The whole body must be consumed even when it is not used, or its bytes would be parsed
        // as the next request head.
        while (in.size() < bodyLength)
            if (!fill()) return finish(false);
        in.erase(0, bodyLength);

        std::string answer;
        if (path == "/close") return finish(false);
        // Once set, this holds for the rest of the connection, not just for this request.
        silent = silent || path == "/stall";
        if (silent) continue;
        // The header is compared with this exact spelling and case; otherwise the path gets the
        // ordinary 200. The accept value is a constant, not computed from the client's key.
        if (path == "/ws" && head.find("\r\nUpgrade: websocket\r\n") != std::string::npos) {
            // The switch, then an echo of whatever the client sends.
            const std::string switched =
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
            if (!WriteAll(fd, switched.data(), switched.size())) return finish(false);
            // Writes first and reads afterwards, because the client may have sent data right
            // behind its request head. With nothing buffered the first write does nothing.
            do {
                if (!WriteAll(fd, in.data(), in.size())) return finish(false);
                in.clear();
            } while (fill());
            return finish(false);
        }
        if (path == "/reset") {
            const std::string half = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'r');
            WriteAll(fd, half.data(), half.size());
            // Gives the 1000 bytes time to reach the peer before the reset, which could otherwise
            // discard them. The peer then has a head promising 100000 bytes and a body cut short.
            std::this_thread::sleep_for(100ms);
            return finish(true);
        }
        if (path == "/304") {
            answer = "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n";
        } else if (path.rfind("/big?n=", 0) == 0) {
            const size_t size = std::strtoull(path.c_str() + 7, nullptr, 10);
            const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
            if (!WriteAll(fd, start.data(), start.size())) return finish(false);
            const std::string piece(65536, 'b');
            // The last piece is trimmed to what remains: for n=100000 the writes are 65536 and
            // 34464 bytes. The body is streamed so that a huge n needs no matching memory.
            for (size_t sent = 0; sent < size; sent += piece.size())
                if (!WriteAll(fd, piece.data(), std::min(piece.size(), size - sent))) return finish(false);
            continue;
        } else if (path == "/download/tool.exe") {
            const std::string body = DownloadBody();
            answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
        } else {
            const std::string body = "ok " + path + " " + std::to_string(bodyLength) + "\n";
            answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body;
        }
        if (!WriteAll(fd, answer.data(), answer.size())) return finish(false);
        // An exact match on the line Get() writes when asked to close; without it the connection
        // stays open for another request.
        if (head.find("\r\nConnection: close\r\n") != std::string::npos) return finish(false);
    }
    finish(false);
}

// ---- RelayProcess --------------------------------------------------------------------

RelayProcess::~RelayProcess() {
    // A negative status_ means the child has not been reaped yet. Killing it closes its end of the
    // pipe, which lets a blocked reader finish; the join must come before the look at stalledFd_,
    // since the reader sets that field.
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (stalledFd_ >= 0) close(stalledFd_);
}

bool RelayProcess::Start(uint16_t upstreamPort, const std::vector<std::string>& extra, const std::filesystem::path& dir,
                         bool stall) {
    std::vector<std::string> args = {"relay", "--module", QUORHOST_MODULE, "--format", "json"};
    // Port 0 lets the system pick a free port, which Launch learns from the start line. The extra
    // arguments go last.
    if (std::find(extra.begin(), extra.end(), "--listen") == extra.end())
        args.insert(args.end(), {"--listen", "127.0.0.1:0"});
    if (upstreamPort != 0) args.insert(args.end(), {"--upstream", "127.0.0.1:" + std::to_string(upstreamPort)});
    args.insert(args.end(), extra.begin(), extra.end());
    return Launch(std::move(args), dir, stall);
}

bool RelayProcess::Launch(std::vector<std::string> args, const std::filesystem::path& dir, bool stall) {
    args.insert(args.begin(), QUORHOST_BINARY);
    // Goes in front of the binary, so a launcher of "prlimit --nofile=64 --" yields that command
    // followed by the program and its arguments. posix_spawn does not search PATH, so the first
    // word must be a usable path.
    args.insert(args.begin(), launcher_.begin(), launcher_.end());
    // The object's address keeps relays alive at the same time in one directory from sharing a
    // file. A file, unlike a pipe, needs nobody to drain it.
    stderrPath_ = dir / ("relay-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".err");

    int out[2];
    // Close-on-exec keeps both pipe ends out of spawned programs, while the copy made by dup2 onto
    // standard output stays open. A stray write end in another child would hold back end of file.
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    // These pointers refer into the strings of args, which must stay unchanged until the spawn.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its write end, or the reader would never see end of file after the
    // child exits.
    close(out[1]);
    // posix_spawn returns the error number itself, so rc and not errno goes to strerror.
    if (rc != 0) {
        close(out[0]);
        error_ = std::string("cannot start quorhost: ") + std::strerror(rc);
        return false;
    }
    reader_ = std::thread([this, fd = out[0], stall] { ReadLines(fd, stall); });
    // Returns early without a value if the output ends first, for example when the relay rejects
    // its arguments. A child still running after a failure here is left to the destructor.
    const auto start = WaitFor([](const json& line) { return IsEvent(line, "start"); });
    if (!start) {
        error_ = "quorhost relay did not start: " + Stderr();
        return false;
    }
    const std::string listen = (*start)["relay"]["listen"];
    port_ = static_cast<uint16_t>(std::stoi(listen.substr(listen.rfind(':') + 1)));
    return true;
}

void RelayProcess::ReadLines(int fd, bool stall) {
    std::string pending;
    char buffer[65536];
    // Stalled, one byte at a time, so that nothing past the start line is read.
    const size_t want = stall ? 1 : sizeof(buffer);
    for (;;) {
        // Checked only between lines, once one has been stored. The descriptor is handed over
        // still open, and ended_ stays false, so waiting for a later line runs to its timeout.
        if (stall && pending.empty()) {
            const std::lock_guard<std::mutex> hold(lock_);
            if (!lines_.empty()) {
                stalledFd_ = fd;
                return;
            }
        }
        const ssize_t got = read(fd, buffer, want);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(buffer, static_cast<size_t>(got));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            // The false argument makes a parse failure return a discarded value instead of
            // throwing, so lines that are not JSON are skipped.
            json line = json::parse(pending.substr(0, end), nullptr, false);
            pending.erase(0, end + 1);
            if (line.is_discarded()) continue;
            const std::lock_guard<std::mutex> hold(lock_);
            lines_.push_back(std::move(line));
            changed_.notify_all();
        }
    }
    close(fd);
    // Set under the lock and announced, so that waiters give up at once instead of sitting out
    // their timeout.
    const std::lock_guard<std::mutex> hold(lock_);
    ended_ = true;
    changed_.notify_all();
}

std::optional<json> RelayProcess::WaitFor(const std::function<bool(const json&)>& match,
                                          std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(lock_);
    size_t checked = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The index survives each wakeup, so no line is tested twice in one call. The predicate
        // runs with lock_ held and must not call methods that take it, such as Lines().
        for (; checked < lines_.size(); ++checked)
            if (match(lines_[checked])) return lines_[checked];
        if (ended_) return std::nullopt;
        // A timeout counts only if no unchecked line came in meanwhile; otherwise the loop scans
        // once more.
        if (changed_.wait_until(hold, deadline) == std::cv_status::timeout && checked == lines_.size())
            return std::nullopt;
    }
}

std::optional<json> RelayProcess::Closed(uint64_t conn, std::chrono::milliseconds timeout) {
    // The connection number is read from the top level of the line, not from a nested object.
    return WaitFor([conn](const json& line) { return IsEvent(line, "close") && line.value("conn", 0u) == conn; },
                   timeout);
}

std::vector<json> RelayProcess::Lines() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return lines_;
}

void RelayProcess::Signal(int signal) const {
    // After the child is reaped its process id may belong to another process, so nothing is sent
    // then.
    if (pid_ > 0 && status_ < 0) kill(pid_, signal);
}

int RelayProcess::Stop(std::chrono::milliseconds timeout) {
    if (status_ >= 0) return status_;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // Polls every 20 ms because waitpid has no timeout of its own.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            // Marks the child as reaped, so the destructor and Signal() leave the process id
            // alone. This call returns -1, but later ones return the stored 255.
            status_ = 255;
            reader_.join();
            return -1;
        }
        std::this_thread::sleep_for(20ms);
    }
    // Follows the shell's convention: an exit code is kept as it is, while death by SIGTERM (15)
    // gives 143.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    reader_.join();
    // Kept open until now because closing it earlier would give the relay a broken pipe instead of
    // a full one.
    if (stalledFd_ >= 0) close(stalledFd_);
    stalledFd_ = -1;
    return status_;
}

std::optional<json> RelayProcess::ExitSummary() const {
    auto exit = [](const json& line) { return IsEvent(line, "summary") && Text(line, "summary", "when") == "exit"; };
    {
        const std::lock_guard<std::mutex> hold(lock_);
        // Searched from the end, since the exit summary is expected last. The lock is dropped
        // before stderr is read.
        for (auto line = lines_.rbegin(); line != lines_.rend(); ++line)
            if (exit(*line)) return (*line)["summary"];
    }
    std::istringstream err(Stderr());
    for (std::string text; std::getline(err, text);)
        if (const json line = json::parse(text, nullptr, false); !line.is_discarded() && exit(line))
            return line["summary"];
    return std::nullopt;
}

long RelayProcess::RssKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    // Yields -1 when the line is absent, as it is once the process is gone. The number parser
    // skips the padding and stops before the unit.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

std::string RelayProcess::Stderr() const {
    std::ifstream in(stderrPath_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- Client --------------------------------------------------------------------------

Client::Client(uint16_t port, std::chrono::milliseconds timeout, bool v6) {
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (v6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_loopback;
        in6.sin6_port = htons(port);
        length = sizeof(in6);
    } else {
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in.sin_port = htons(port);
        length = sizeof(in);
    }
    // Set before connect because on Linux the send timeout bounds that call too.
    SetTimeout(fd, timeout);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        close(fd);
        return;
    }
    const int on = 1;
    // Sends small writes at once instead of holding them back to be merged, so separate Send calls
    // are not delayed.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    fd_ = fd;
}

uint16_t Client::localPort() const {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                               : reinterpret_cast<sockaddr_in&>(address).sin_port);
}

Client::~Client() {
    if (fd_ >= 0) close(fd_);
}

bool Client::Send(std::string_view bytes) { return fd_ >= 0 && WriteAll(fd_, bytes.data(), bytes.size()); }

std::string Client::ReadResponse() {
    char buffer[65536];
    auto fill = [&]() {
        const ssize_t got = recv(fd_, buffer, sizeof(buffer), 0);
        if (got <= 0) return false;
        buffered_.append(buffer, static_cast<size_t>(got));
        return true;
    };
    size_t end;
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return {};
    // The cut at end + 2 keeps the last header's line break. With the blank line found at 40 and a
    // length of 5, the total is 40 + 4 + 5 = 49; bytes beyond it stay buffered for the next call.
    // A timeout gives an empty result too.
    const size_t total = end + 4 + ContentLength(buffered_.substr(0, end + 2));
    while (buffered_.size() < total)
        if (!fill()) return {};
    std::string response = buffered_.substr(0, total);
    buffered_.erase(0, total);
    return response;
}

std::string Client::ReadToEnd(int* error) {
    // Starts with what ReadResponse left over, so nothing already received is lost. A receive
    // timeout ends the read as well, with its errno in error and the partial data returned.
    std::string all = std::move(buffered_);
    buffered_.clear();
    char buffer[65536];
    *error = 0;
    for (;;) {
        const ssize_t got = recv(fd_, buffer, sizeof(buffer), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) *error = errno;
        if (got <= 0) return all;
        all.append(buffer, static_cast<size_t>(got));
    }
}

void Client::Abort() {
    if (fd_ < 0) return;
    ResetClose(fd_);
    // Keeps the destructor from closing a descriptor number that may have been reused.
    fd_ = -1;
}

// ---- Helpers ---------------------------------------------------------------------------

bool IsEvent(const json& line, const char* type) { return line.value("event_type", "") == type; }

std::string Text(const json& line, const char* object, const char* field) {
    const auto found = line.find(object);
    // A missing or non-object member gives an empty string, so callers can compare without
    // checking first.
    if (found == line.end() || !found->is_object()) return {};
    return found->value(field, "");
}

std::string Get(const std::string& path, bool close) {
    return "GET " + path + " HTTP/1.1\r\nHost: relay.test\r\nUser-Agent: relay-test\r\n" +
           (close ? "Connection: close\r\n" : "") + "\r\n";
}

int StatusOf(const std::string& response) {
    // In "HTTP/1.1 200" the code starts at offset 9 and ends at 12, hence the minimum length.
    if (response.size() < 12 || response.rfind("HTTP/1.", 0) != 0) return -1;
    return std::atoi(response.c_str() + 9);
}

std::string BodyOf(const std::string& response) {
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::vector<std::string> FileLines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    // A last line without a newline still counts, and a final newline adds no empty entry. A file
    // that cannot be opened gives an empty list.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace relay_test
