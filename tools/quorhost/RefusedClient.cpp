// SPDX-License-Identifier: MIT
#include "RefusedClient.h"

namespace quorhost {

using asio::ip::tcp;

void RefusedClient::Refuse(tcp::socket socket, std::atomic<uint32_t>& lingering) {
    // fetch_add answers the count before this client, so 0 to 63 may linger and the 65th at once
    // may not. The place is taken first and given back below, so two threads cannot both get the
    // last one.
    if (lingering.fetch_add(1, std::memory_order_relaxed) < kMaxLingering) {
        auto client = std::make_shared<RefusedClient>(std::move(socket), lingering);
        // Start then runs where the socket's handlers run, whatever thread called Refuse.
        asio::post(client->socket_.get_executor(), [client] { client->Start(); });
        return;
    }
    lingering.fetch_sub(1, std::memory_order_relaxed);
    // A new socket's send buffer takes the answer whole; what the client sent
    // is read first, so that the close is no reset.
    asio::error_code ignored;
    // Neither the reads nor the write below may hold up the caller; "would block" comes as an
    // error and ends the loop.
    socket.non_blocking(true, ignored);
    std::array<char, 4096> discard;
    for (size_t read = 0; read < kMaxDiscard;) {
        asio::error_code error;
        const size_t got = socket.read_some(asio::buffer(discard), error);
        if (error || got == 0) break;
        read += got;
    }
    socket.write_some(asio::buffer(kServiceUnavailable), ignored);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

RefusedClient::RefusedClient(tcp::socket socket, std::atomic<uint32_t>& lingering)
    : socket_(std::move(socket)), timer_(socket_.get_executor()), lingering_(lingering) {}

// Gives back the place that Refuse took. The constructor takes none, so an object made without
// counting first would drive the count below zero.
RefusedClient::~RefusedClient() { lingering_.fetch_sub(1, std::memory_order_relaxed); }

void RefusedClient::Start() {
    // Armed before the write, so that a client that never reads its answer is closed too.
    timer_.expires_after(kLinger);
    timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
        if (!error) self->Close();
    });
    asio::async_write(socket_, asio::buffer(kServiceUnavailable),
                      [self = shared_from_this()](const asio::error_code& error, size_t) {
                          if (error) {
                              self->Close();
                              return;
                          }
                          asio::error_code ignored;
                          self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                          self->Discard();
                      });
}

void RefusedClient::Discard() {
    socket_.async_read_some(asio::buffer(buffer_),
                            [self = shared_from_this()](const asio::error_code& error, size_t length) {
                                self->discarded_ += length;
                                // The client's close (or its reset) ends the wait.
                                if (error || self->discarded_ >= kMaxDiscard) {
                                    self->Close();
                                    return;
                                }
                                self->Discard();
                            });
}

void RefusedClient::Close() {
    asio::error_code ignored;
    // Makes the timer's handler return early and let go of its shared pointer; the object, and its
    // place in the count, go with the last handler.
    timer_.cancel();
    socket_.close(ignored);
}

}  // namespace quorhost
