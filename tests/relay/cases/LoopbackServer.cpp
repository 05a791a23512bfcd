// SPDX-License-Identifier: MIT
#include "LoopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace relay_test {

LoopbackServer::~LoopbackServer() { StopServing(); }

void LoopbackServer::Listen(int backlog) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener_, backlog);
    socklen_t length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

void LoopbackServer::StopServing() {
    if (stop_.exchange(true) || listener_ < 0) return;
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
    {
        const std::lock_guard<std::mutex> hold(lock_);
        for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& worker : workers_) worker.join();
}

void LoopbackServer::Close(int fd, bool reset) {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        open_.erase(fd);
    }
    if (reset) {
        const linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    }
    close(fd);
}

void LoopbackServer::AcceptLoop() {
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

}  // namespace relay_test
