// SPDX-License-Identifier: MIT
#include "ScriptedUpstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace relay_test {

// Plays the script on one connected socket: reads up to the blank line that ends a request head,
// writes the pieces in order, then echoes or closes. One ok flag carries the first failed read or
// write past the later stages, so each path ends at the single Close.
void ScriptedUpstream::Serve(int fd) {
    auto sendAll = [fd](const char* data, size_t length) {
        while (length > 0) {
            // MSG_NOSIGNAL makes a write to a peer that has gone return an error instead of
            // raising SIGPIPE in the test process.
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
    Close(fd);
}

}  // namespace relay_test
