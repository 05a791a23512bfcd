#include "ScriptedUpstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace relay_test {

ScriptedUpstream::ScriptedUpstream(std::vector<std::string> pieces, After after)
    : pieces_(std::move(pieces)), after_(after) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener_, 64);
    socklen_t length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

ScriptedUpstream::~ScriptedUpstream() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
    {
        const std::lock_guard<std::mutex> hold(lock_);
        for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& worker : workers_) worker.join();
}

void ScriptedUpstream::AcceptLoop() {
    while (!stop_) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        const std::lock_guard<std::mutex> hold(lock_);
        if (stop_) {
            close(fd);
            return;
        }
        open_.insert(fd);
        workers_.emplace_back([this, fd] { Serve(fd); });
    }
}

void ScriptedUpstream::Serve(int fd) {
    auto sendAll = [fd](const char* data, size_t length) {
        while (length > 0) {
            const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) return false;
            data += sent;
            length -= static_cast<size_t>(sent);
        }
        return true;
    };
    std::string in;
    char buffer[65536];
    bool ok = true;
    while (ok && in.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        ok = got > 0;
        if (ok) in.append(buffer, static_cast<size_t>(got));
    }
    if (ok) ++heads_;
    for (size_t i = 0; ok && i < pieces_.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ok = sendAll(pieces_[i].data(), pieces_[i].size());
    }
    while (ok && after_ == After::kEcho) {
        const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        ok = got > 0 && sendAll(buffer, static_cast<size_t>(got));
    }
    {
        const std::lock_guard<std::mutex> hold(lock_);
        open_.erase(fd);
    }
    close(fd);
}

}  // namespace relay_test
