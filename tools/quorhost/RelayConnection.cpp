// SPDX-License-Identifier: MIT
#include "RelayConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "HostEngine.h"
#include "HostRecords.h"
#include "RelayServer.h"
#include "RelayWorker.h"
#include "Upstream.h"
#include "UpstreamPool.h"

namespace quorhost {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The stops that --fail-closed lets through: the connection leaves HTTP as
// its peers agreed, or the host asked for the stop itself. Any other cause,
// or none named, is a stream the module could not follow.
bool StopPassesFailClosed(const std::optional<std::string>& cause) {
    return cause && (*cause == "tunnel" || *cause == "upgrade" || *cause == "verdict");
}

// The causes after which --fail-closed closes whatever the call answered: the
// module kept only part of a head, or read a line or a framing that its peers
// may read otherwise. A body over the body limit is inspected as far as the
// host asked; HTTP/0.9, a line without a colon and a bad chunk size line are
// read as most peers read them.
bool FailClosedRefuses(const std::string& cause) {
    // The comparison is on the whole text, so an entry works only while it equals the module's
    // cause character for character: "bad line" refuses, a cause that merely begins with those
    // words does not.
    static constexpr std::string_view kRefused[] = {
        "head too long",
        "too many header lines",
        "size line too long",
        "held heads over budget",
        "too many open transactions",
        "bad line",
        "ambiguous framing",
        "no memory",
    };
    return std::find(std::begin(kRefused), std::end(kRefused), cause) != std::end(kRefused);
}

// True when the kernel no longer holds the connection: the module's reset destroyed it.
bool SocketDestroyed(tcp::socket& socket) {
    // A descriptor outlives the TCP connection behind it, so an open descriptor proves nothing and
    // the kernel's own state is asked. A query that fails counts as destroyed too, and Handled()
    // then leaves the client without a reset from the relay.
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return true;
    return info.tcpi_state == TCP_CLOSE;
}

}  // namespace

// ---- RelayConnection: start, reading and writing ---------------------------------------

const RelayOptions& RelayConnection::options() const { return worker_.server.options; }

RelayStats& RelayConnection::stats() { return worker_.stats; }

// The time is taken at the moment of the call, while flow_ goes in by address. flow_ has to be
// filled in before the first report, and its server fields change when another upstream is tried.
EventPlace RelayConnection::Place() const { return EventPlace{worker_.server.NowUs(), 0, &flow_}; }

// An index names a direction, not a socket: 0 carries client to server, 1 carries server to
// client. The sides and output_ point into this object, so it must stay where it was built. It
// must also be owned by a shared_ptr before Start(), because the handlers keep it alive through
// shared_from_this().
RelayConnection::RelayConnection(RelayWorker& worker, tcp::socket client, uint64_t id)
    : worker_(worker),
      id_(id),
      client_(std::move(client)),
      upstream_(worker.io),
      timer_(worker.io),
      connectTimer_(worker.io) {
    sides_[0].from = &client_;
    sides_[0].to = &upstream_;
    sides_[1].from = &upstream_;
    sides_[1].to = &client_;
    output_.connection = this;
}

void RelayConnection::Start() {
    stats().Add(RelayCounter::kConnections);
    asio::error_code ignored;
    client_.set_option(tcp::no_delay(true), ignored);
    // OnReadable() reads in a loop until would_block; on a blocking socket the last read would
    // stall the worker's event loop.
    client_.non_blocking(true, ignored);
    const tcp::endpoint local = client_.local_endpoint(ignored);
    const tcp::endpoint remote = client_.remote_endpoint(ignored);
    if (options().acceptProxy) {
        // Until its header names the client, the connection is the balancer's.
        flow_.connection = id_;
        flow_.flowId = id_;
        flow_.clientIp = remote.address().to_string();
        flow_.clientPort = remote.port();
        flow_.serverIp = local.address().to_string();
        flow_.serverPort = local.port();
        flow_.client = EndpointText(remote);
        flow_.server = EndpointText(local);
        proxyHeader_.emplace();
        // The wait for the PROXY header runs under the head timeout. OnTimer() tells it from a
        // slow HTTP head by proxyHeader_ still being set.
        headSince_ = Clock::now();
        ArmTimer();
        ReadProxyHeader();
        return;
    }
    Begin(local, remote, nullptr, 0);
}

// Runs once per connection, from Start() or when the PROXY header is whole. In the second case
// data points into the worker's scratch buffer, so these bytes have to be processed or copied
// before anything is read into that buffer again.
void RelayConnection::Begin(const tcp::endpoint& local, const tcp::endpoint& remote, const uint8_t* data,
                            size_t length) {
    clientSource_ = remote;
    clientDestination_ = local;
    flow_.connection = id_;
    flow_.flowId = id_;
    flow_.clientIp = remote.address().to_string();
    flow_.clientPort = remote.port();
    flow_.client = EndpointText(remote);
    if (worker_.server.access != nullptr && options().inspect)
        access_ = std::make_unique<AccessTrail>(*worker_.server.access, flow_);

    // The module sees the client's socket: local is the relay's listening end,
    // so that a reset verdict destroys exactly this connection. Behind a load
    // balancer it sees the addresses of the PROXY header, which name no socket
    // here: the relay resets in its place. Its address texts are dotted IPv4
    // only; an IPv6 client has none and cannot be reset.
    auto plain = [](const asio::ip::address& address) -> std::optional<asio::ip::address_v4> {
        if (address.is_v4()) return address.to_v4();
        if (address.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        return std::nullopt;
    };
    const auto localV4 = plain(local.address());
    const auto remoteV4 = plain(remote.address());
    // Only the low 32 bits of the id fit here: id 4294967301 leaves 5. hostTag1 below carries the
    // whole id, so that is the one to tell connections apart by.
    info_.hostValue1 = static_cast<uint32_t>(id_);
    info_.localPort = local.port();
    info_.remotePort = remote.port();
    // Both ends must have an IPv4 form, since info_ has one address family for the two. If one end
    // is plain IPv4 and the other true IPv6, the branch below writes both as 16 bytes, the IPv4
    // one in its mapped form.
    if (localV4 && remoteV4) {
        info_.addressFamily = QUOR_AF_INET;
        const auto localBytes = localV4->to_bytes();
        const auto remoteBytes = remoteV4->to_bytes();
        std::memcpy(info_.localAddress, localBytes.data(), localBytes.size());
        std::memcpy(info_.remoteAddress, remoteBytes.data(), remoteBytes.size());
        localAddressText_ = localV4->to_string();
        remoteAddressText_ = remoteV4->to_string();
        // These pointers lead into the two member strings, which must not be changed or moved
        // while the module may still use info_.
        info_.localAddressText = localAddressText_.c_str();
        info_.remoteAddressText = remoteAddressText_.c_str();
    } else {
        // A PROXY header's addresses need not share the socket's family.
        auto v6 = [](const asio::ip::address& address) {
            return address.is_v6() ? address.to_v6() : asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4());
        };
        info_.addressFamily = QUOR_AF_INET6;
        const auto localBytes = v6(local.address()).to_bytes();
        const auto remoteBytes = v6(remote.address()).to_bytes();
        std::memcpy(info_.localAddress, localBytes.data(), localBytes.size());
        std::memcpy(info_.remoteAddress, remoteBytes.data(), remoteBytes.size());
    }
    info_.hostTag1 = id_;

    if (!options().inspect) {
        // In kOther, Process() forwards bytes as they come, with no probe and no context. AtRest()
        // is false in this state, so a drain does not close such a connection between messages.
        state_ = State::kOther;
        stats().Add(RelayCounter::kOther);
        if (ShowEvents()) {
            worker_.server.report().ConnectionOpened(Place(), "not inspected");
        }
    }

    // The connect starts before the client has said anything. Client bytes that are ready sooner
    // wait in sides_[0].pending, and OnConnected() starts their write.
    ConnectUpstream();
    ArmTimer();
    if (length > 0) {
        // The client's bytes that came with its PROXY header.
        lastActivity_ = Clock::now();
        stats().Add(RelayCounter::kBytesToServer, length);
        sides_[0].bytes += length;
        Process(0, data, length);
        DrainIfAtRest();
    }
    // CanRead() turns this down if Process() has closed the connection or left bytes pending for
    // the server. In the latter case AfterFlush() starts the read once they are written.
    WantRead(0);
}

// Waits for readiness without handing over a buffer, so that a silent client does not tie up the
// scratch buffer the worker lends to its connections. The reading flag is set as in WantRead(),
// and the captured self keeps the connection alive until the handler has run.
void RelayConnection::ReadProxyHeader() {
    sides_[0].reading = true;
    auto self = shared_from_this();
    client_.async_wait(tcp::socket::wait_read, [self](const asio::error_code& error) { self->OnProxyReadable(error); });
}

void RelayConnection::OnProxyReadable(const asio::error_code& error) {
    sides_[0].reading = false;
    if (closed_) return;
    asio::error_code readError = error;
    size_t length = 0;
    if (!readError) length = client_.read_some(asio::buffer(worker_.scratch), readError);
    if (readError == asio::error::would_block || readError == asio::error::try_again) {
        // A readiness report can turn out empty; the wait is simply repeated, and the head timeout
        // goes on running.
        ReadProxyHeader();
        return;
    }
    if (readError) {
        RefuseProxy(readError == asio::error::eof ? "the client ended before a whole PROXY header"
                                                  : "the client's read failed: " + readError.message());
        return;
    }
    ProxyHeaderReader& header = *proxyHeader_;
    // The reader is fed just the new bytes and has to remember earlier ones itself, because the
    // next read overwrites scratch. used is how much of this read belonged to the header: if the
    // header ends 40 bytes into a read of 100, Begin() gets the other 60 as the client's first
    // bytes.
    const size_t used = header.Feed(worker_.scratch.data(), length);
    if (header.status() == ProxyHeaderReader::Status::kMore) {
        ReadProxyHeader();
        return;
    }
    if (header.status() == ProxyHeaderReader::Status::kBad) {
        RefuseProxy(header.error());
        return;
    }
    asio::error_code ignored;
    // A valid header may name no addresses, and the socket's own then stand in. Both endpoints are
    // copied out before proxyHeader_.reset(), after which the header reference is dangling.
    const tcp::endpoint local = header.destination().value_or(client_.local_endpoint(ignored));
    const tcp::endpoint remote = header.source().value_or(client_.remote_endpoint(ignored));
    proxyHeader_.reset();
    // The time spent on the PROXY header does not count against the request head: HeadStarted()
    // starts a fresh clock when one is begun.
    headSince_.reset();
    Begin(local, remote, worker_.scratch.data() + used, length - used);
}

void RelayConnection::RefuseProxy(const std::string& why) {
    // No answer is sent, since nothing yet shows that the client speaks HTTP. No upstream has been
    // tried at this point either, as that happens in Begin().
    stats().Add(RelayCounter::kProxyRefused);
    Finish("PROXY header refused: " + why, Close::kOrderly);
}

// Starts a connect to the next upstream and returns false when the pool offers none.
// upstreamsTried_ belongs to this connection and is handed to the pool on each call, so that a
// fallback moves on through the list. The result of the connect arrives in OnConnected().
bool RelayConnection::ConnectUpstream() {
    const std::optional<UpstreamPool::Choice> choice = worker_.server.upstreams.Next(&upstreamsTried_);
    if (!choice) return false;
    upstreamIndex_ = choice->index;
    // These overwrite the previous upstream's name, so a caller that wants to report the one that
    // failed must build its text first, as OnConnected() does.
    flow_.serverIp = choice->endpoint.address().to_string();
    flow_.serverPort = choice->endpoint.port();
    flow_.server = choice->text;
    connectTimedOut_ = false;
    // Numbers the attempt for the timer handler below. A handler already queued when its timer is
    // set anew still runs without an error; if attempt 1 has failed and attempt 2 is under way, 1
    // != 2 stops the late handler from closing the new socket.
    const uint64_t attempt = ++connectAttempts_;
    asio::error_code ignored;
    // async_connect() opens a closed socket with the protocol of the endpoint it is given, so an
    // IPv4 upstream can be followed by an IPv6 one on the same object.
    upstream_.close(ignored);
    auto self = shared_from_this();
    upstream_.async_connect(choice->endpoint, [self](const asio::error_code& error) { self->OnConnected(error); });
    connectTimer_.expires_after(options().connectTimeout);
    connectTimer_.async_wait([self, attempt](const asio::error_code& error) {
        if (error || self->closed_ || self->connected_ || attempt != self->connectAttempts_) return;
        // The close ends the connect: its handler sees the timeout.
        self->connectTimedOut_ = true;
        asio::error_code closeError;
        self->upstream_.close(closeError);
    });
    return true;
}

// Ends one connect attempt: either the connection goes live and what was held for the server is
// written, or the next upstream is tried, or the client is told. What the client hears depends on
// how far its own first bytes have been judged.
void RelayConnection::OnConnected(const asio::error_code& error) {
    if (closed_) return;
    const bool timedOut = connectTimedOut_;
    // The timer may close the socket just after the connect has succeeded. The error is then empty
    // but the socket is gone, so the timeout flag alone also makes this a failure.
    const bool failed = error || timedOut;
    if (!failed) connectTimer_.cancel();
    if (failed && closing_) {
        // Given up while connecting: what was meant for the server is dropped.
        TryCloseFlushed();
        return;
    }
    if (failed) {
        stats().Add(RelayCounter::kUpstreamFailures);
        if (timedOut) stats().Add(RelayCounter::kConnectTimeouts);
        UpstreamPool& upstreams = worker_.server.upstreams;
        // upstreamIndex_ still names the upstream that failed; ConnectUpstream() below replaces
        // it.
        upstreams.Failed(upstreamIndex_);
        // Built before the retry because ConnectUpstream() rewrites flow_.server. The note further
        // down then names both: the failed upstream in this text, the new one after "trying".
        const std::string what = timedOut
                                     ? "the upstream " + flow_.server + " did not accept within " +
                                           std::to_string(options().connectTimeout.count()) + " ms"
                                     : "the upstream " + flow_.server + " refused the connection: " + error.message();
        // Nothing was written to it yet: the next upstream takes the client's bytes.
        if (upstreams.size() > 1 && ConnectUpstream()) {
            Note(what + "; trying " + flow_.server);
            return;
        }
        // Remembered for Decide(): if the client's first bytes have not been judged yet, the
        // answer is put off until they are. Only HTTP clients get a 502 or 504; any other protocol
        // is just closed.
        upstreamDown_ = true;
        upstreamTimedOut_ = timedOut;
        Note(what);
        if (state_ == State::kHttp) {
            UpstreamUnreachable();
        } else if (state_ != State::kUndecided || sides_[0].eof) {
            Finish("upstream unreachable", Close::kOrderly);
        }
        // Undecided: the client's first bytes tell whether it gets a 502.
        return;
    }
    connected_ = true;
    worker_.server.upstreams.Connected(upstreamIndex_);
    asio::error_code ignored;
    upstream_.set_option(tcp::no_delay(true), ignored);
    upstream_.non_blocking(true, ignored);
    if (closing_) {
        TryCloseFlushed();
        return;
    }
    if (options().sendProxy != ProxyVersion::kNone) {
        // Ahead of every byte of the client's, held while connecting or not.
        sides_[0].pending.insert(sides_[0].pendingStart,
                                 ProxyHeader(options().sendProxy, clientSource_, clientDestination_));
    }
    // Pending bytes go out first. If there are some, AfterFlush() below returns at once and
    // OnWritable() calls it again when they are gone.
    if (sides_[0].pending.size() > sides_[0].pendingStart) WantWrite(0);
    // With nothing pending, this passes on a half-close that the client made while the connect was
    // running, and goes back to reading the client.
    AfterFlush(0);
    WantRead(1);
}

// No side is read while its earlier bytes still wait for the destination, so a slow receiver slows
// the sender down instead of growing the buffer without end. Once the relay is closing, only the
// client is read, and only in the linger phase, where its bytes are dropped.
bool RelayConnection::CanRead(size_t index) const {
    const Side& side = sides_[index];
    if (closed_ || side.reading || side.eof || side.pending.size() > side.pendingStart) return false;
    if (index == 1 && !connected_) return false;
    return !closing_ || (index == 0 && lingerUntil_);
}

void RelayConnection::WantRead(size_t index) {
    Side& side = sides_[index];
    if (!CanRead(index)) return;
    // Allows one wait per side at a time. Several callers ask for a read without knowing of each
    // other, and two waits would run OnReadable() twice for one arrival.
    side.reading = true;
    auto self = shared_from_this();
    side.from->async_wait(tcp::socket::wait_read,
                          [self, index](const asio::error_code& error) { self->OnReadable(index, error); });
}

void RelayConnection::OnReadable(size_t index, const asio::error_code& error) {
    Side& side = sides_[index];
    side.reading = false;
    // Only the relay's own close of the socket cancels a wait: no fault of a peer.
    if (closed_ || error == asio::error::operation_aborted) return;
    if (error) {
        OnError(index, error, false);
        return;
    }
    // The bound on reads per readiness gives the worker's other connections their turn when one
    // peer keeps the buffer full. What is left is reported again by the next wait.
    for (size_t reads = 1;; ++reads) {
        asio::error_code readError;
        const size_t length = side.from->read_some(asio::buffer(worker_.scratch), readError);
        if (readError == asio::error::would_block || readError == asio::error::try_again) break;
        // Process() must not see bytes in this phase: the upstream is closed and the answer
        // already written. An end or error from the client finishes the connection with the reason
        // stored by CloseAfterFlush().
        if (lingerUntil_) {
            // Closing: what the client still sends is read and dropped.
            if (readError) {
                Finish(closeHow_, Close::kOrderly);
                return;
            }
            break;
        }
        if (readError == asio::error::eof) {
            OnEof(index);
            return;
        }
        if (readError) {
            OnError(index, readError, false);
            return;
        }
        // The timer is not moved here, which would cost a cancel and a new wait for each read.
        // OnTimer() finds the newer time when it fires and arms itself for the rest.
        lastActivity_ = Clock::now();
        ++worker_.activity;
        stats().Add(index == 0 ? RelayCounter::kBytesToServer : RelayCounter::kBytesToClient, length);
        side.bytes += length;
        // This can close the connection or leave bytes pending, so the loop asks CanRead() before
        // another read. side stays valid even after a close, because the handler's self still
        // holds the object.
        Process(index, worker_.scratch.data(), length);
        DrainIfAtRest();
        // A full buffer means more is waiting: read on at once rather than
        // wait for the event loop to report it.
        if (length < worker_.scratch.size() || reads == RelayWorker::kReadsPerReadiness || !CanRead(index)) break;
    }
    WantRead(index);
}

// Writes directly when nothing is queued and keeps only the rest: if the socket takes 600 of 1000
// bytes, 400 go to pending. When something is queued already, new bytes must join behind it or the
// stream would be reordered. data need not outlive the call.
void RelayConnection::Forward(size_t index, const uint8_t* data, size_t length) {
    if (length == 0 || closed_) return;
    Side& side = sides_[index];
    // Set for the relay's own answers as well. FailClosed() reads it to know whether a fresh
    // status line can still be sent.
    if (index == 1) responseStarted_ = true;
    if (side.pending.size() == side.pendingStart && Writable(index)) {
        asio::error_code error;
        const size_t written = side.to->write_some(asio::buffer(data, length), error);
        if (error && error != asio::error::would_block && error != asio::error::try_again) {
            OnError(index, error, true);
            return;
        }
        if (!error && written == length) return;
        if (!error) {
            data += written;
            length -= written;
        }
    }
    side.pending.append(reinterpret_cast<const char*>(data), length);
    // Does nothing while the destination is not writable yet; the bytes stay in pending until
    // OnConnected() asks again.
    WantWrite(index);
}

void RelayConnection::WantWrite(size_t index) {
    Side& side = sides_[index];
    if (closed_ || side.writing || !Writable(index)) return;
    side.writing = true;
    auto self = shared_from_this();
    side.to->async_wait(tcp::socket::wait_write,
                        [self, index](const asio::error_code& error) { self->OnWritable(index, error); });
}

void RelayConnection::OnWritable(size_t index, const asio::error_code& error) {
    Side& side = sides_[index];
    side.writing = false;
    if (closed_ || error == asio::error::operation_aborted) return;
    if (error) {
        OnError(index, error, true);
        return;
    }
    asio::error_code writeError;
    // Written bytes are not erased from the front; pendingStart moves instead. With 3000 bytes
    // pending and 1200 taken, it becomes 1200 and the next write offers the remaining 1800.
    const size_t written = side.to->write_some(
        asio::buffer(side.pending.data() + side.pendingStart, side.pending.size() - side.pendingStart), writeError);
    if (writeError && writeError != asio::error::would_block && writeError != asio::error::try_again) {
        OnError(index, writeError, true);
        return;
    }
    if (!writeError) side.pendingStart += written;
    if (side.pendingStart < side.pending.size()) {
        WantWrite(index);
        return;
    }
    AfterFlush(index);
}

// Everything read from this side's source has been written: release the
// buffer, pass on a half-close and read again.
void RelayConnection::AfterFlush(size_t index) {
    Side& side = sides_[index];
    if (side.pending.size() > side.pendingStart) return;
    // Swapping with an empty string gives the memory back, where clear() would keep the capacity
    // for as long as the connection lives.
    std::string().swap(side.pending);
    side.pendingStart = 0;
    // While closing, a flush leads to the close and not to more reading. TryCloseFlushed() itself
    // checks that the other direction is done too.
    if (closing_) {
        TryCloseFlushed();
        return;
    }
    // Held bytes still wait for a verdict and must go out before the end of the stream, or they
    // could not be sent any more. If the destination is still connecting, OnConnected() comes back
    // here. shut keeps the half-close from being sent twice.
    if (side.eof && side.held.empty() && !side.shut && Writable(index)) {
        asio::error_code ignored;
        side.to->shutdown(tcp::socket::shutdown_send, ignored);
        side.shut = true;
        if (sides_[0].shut && sides_[1].shut) {
            Finish("fin", Close::kOrderly);
            return;
        }
    }
    DrainIfAtRest();
    if (!side.eof) WantRead(index);
}

// ---- RelayConnection: what the module says ----------------------------------------------

void RelayConnection::Process(size_t index, const uint8_t* data, size_t length) {
    // Routes bytes by state: inspected HTTP goes through the module, kOther and kStopped are
    // relayed as they come, and an undecided connection gathers the client's bytes until the
    // module can tell what they are.
    switch (state_) {
        case State::kHttp:
            Feed(index, data, length);
            return;
        case State::kOther:
        case State::kStopped:
            Forward(index, data, length);
            return;
        case State::kUndecided:
            break;
    }
    if (index == 1) {
        // HTTP is client-first: a server that speaks first is something else.
        Decide(QUOR_NOT_HTTP, "the server spoke first");
        // Decide() may have refused the connection under --require-http; the server's bytes must
        // then not reach the client.
        if (closing_ || closed_) return;
        Forward(index, data, length);
        return;
    }
    Side& side = sides_[0];
    // The probe is given everything gathered so far, not just the new bytes, so a request line
    // split over two reads is judged whole. When kMaxProbeBytes are there and the module still
    // asks for more, that answer goes to Decide(), which treats anything but QUOR_OK as not HTTP.
    side.held.append(reinterpret_cast<const char*>(data), length);
    const int32_t answer = Probe(side.held);
    if (answer == QUOR_NEED_MORE_DATA && side.held.size() < kMaxProbeBytes) {
        // Puts the undecided phase under the head timeout, so that a client sending a byte now and
        // then cannot stay in it.
        HeadStarted();
        return;
    }
    Decide(answer, "on the client's first bytes");
}

int32_t RelayConnection::Probe(const std::string& bytes) {
    // IsSupport() is handed no context that could tell whose bytes these are, so the worker notes
    // the connection for the length of the call and no longer.
    worker_.probing = this;
    const int32_t answer = worker_.server.module.IsSupport(0, 0, reinterpret_cast<const uint8_t*>(bytes.data()),
                                                           std::min(bytes.size(), kMaxProbeBytes));
    worker_.probing = nullptr;
    return answer;
}

// Settles the protocol: creates the module's context for HTTP, applies the refusal options, makes
// up for an answer put off while the upstream was down, and finally runs the held bytes through
// Process() again under the new state. The order matters, since a refused client must not get as
// far as the replay.
void RelayConnection::Decide(int32_t answer, const char* why) {
    RelayServer& server = worker_.server;
    std::string protocol = "HTTP";
    if (answer == QUOR_OK) {
        // The module may call back for this context before context_ has been assigned; creating
        // names the connection during that time.
        worker_.creating = this;
        context_ = server.module.CreateCtx(&info_, &RelayConnection::OutputTrampoline, &output_);
        worker_.creating = nullptr;
        if (context_ == nullptr) {
            protocol = "HTTP, not inspected (QuorCreateCtx failed)";
            state_ = State::kOther;
        } else {
            state_ = State::kHttp;
        }
    } else {
        // The module's cause says more than "not HTTP" only when it recognised something (HTTP/2).
        const std::optional<std::string>& cause = notHttpCause_;
        protocol = "not HTTP (QuorIsSupport " + std::to_string(answer) + " " + why +
                   (cause && *cause != "not HTTP" ? ": " + *cause : "") + ")";
        state_ = State::kOther;
    }
    stats().Add(state_ == State::kHttp ? RelayCounter::kHttp : RelayCounter::kOther);
    if (ShowEvents()) {
        server.report().ConnectionOpened(Place(), protocol.c_str(), notHttpCause_);
    }
    // HTTP/2 with prior knowledge is HTTP the module cannot follow: --fail-closed refuses it too.
    const bool h2c = notHttpCause_ && *notHttpCause_ == "HTTP/2";
    if (answer != QUOR_OK && (options().requireHttp || (h2c && options().failClosed))) {
        // Nothing of it reaches the server. A cause the relay found itself
        // (the server spoke first, the client said nothing) is not HTTP too.
        stats().Add(RelayCounter::kNotHttpRefused);
        // Dropped here because the close that follows flushes what is pending, and the bytes must
        // not take that way to the server.
        sides_[0].held.clear();
        const char* flag = options().requireHttp ? "--require-http" : "--fail-closed";
        StopInspection(QUOR_STOP_INSPECTION,
                       std::string(h2c ? "HTTP/2" : "not HTTP") + ": refused (" + flag + "); both sides are closed",
                       notHttpCause_.value_or("not HTTP"));
        CloseAfterFlush(h2c ? "HTTP/2, refused" : "not HTTP, refused");
        return;
    }
    if (upstreamDown_) {
        if (state_ == State::kHttp) {
            UpstreamUnreachable();
        } else {
            Finish("upstream unreachable", Close::kOrderly);
        }
        return;
    }
    // Taken out of held before the replay: in kHttp, Process() can end in Hold(), which appends
    // the chunk to held again, and bytes left there would be sent twice. The clear() is needed
    // because a moved-from string has no promised content.
    std::string first = std::move(sides_[0].held);
    sides_[0].held.clear();
    // The clock of the undecided phase ends here. If the module finds the head incomplete, Hold()
    // starts it again.
    headSince_.reset();
    Process(0, reinterpret_cast<const uint8_t*>(first.data()), first.size());
}

// Passes one chunk to the module and acts on the answer. During ScanData() the callbacks only
// record: OnScan() leaves the verdict and events, OutputTrampoline() the output, OnModuleCause()
// the causes. Closing and freeing wait until the call has returned, as the context must not be
// freed while the module is using it.
void RelayConnection::Feed(size_t index, const uint8_t* data, size_t length) {
    RelayServer& server = worker_.server;
    worker_.calling = this;
    // Output and events belong to the worker and are shared by its connections, so they are
    // emptied before each call. The verdict and the refusing cause are cleared too, or Handled()
    // and Act() would judge this chunk by an earlier one.
    worker_.output[0].clear();
    worker_.output[1].clear();
    worker_.events.clear();
    scans_.ClearVerdict();
    refuseCause_.reset();
    const int32_t result = server.module.ScanData(context_, data, length, static_cast<int32_t>(DirectionAt(index)));
    worker_.calling = nullptr;
    stats().Add(RelayCounter::kScanDataCalls);
    stats().Add(RelayCounter::kBytesToModule, length);
    stats().CountResult(result);
    // Events are reported after the call because a scan's event carries the call's result, which
    // is not known while the scan runs. The list keeps the order in which scans, anomalies and
    // output came.
    if (ShowEvents() && !worker_.events.empty()) {
        const Result shown = NamedResult(result);
        for (CallEvent& event : worker_.events) {
            if (event.kind == CallEvent::kScan) {
                event.scan.result = shown;
                event.scan.callResult = shown;
                server.report().Scan(event.scan);
            } else if (event.kind == CallEvent::kAnomaly) {
                server.report().AppAnomaly(event.anomaly);
            } else {
                server.report().Output(event.output);
            }
        }
    }
    worker_.events.clear();
    // The message has passed, so the next pending answer in this direction concerns a new head,
    // and Act() must hold that rather than stream it.
    if (result == QUOR_PASS) sides_[index].inBody = false;
    Act(index, result, data, length);
    // A response that passed whole ends its transaction.
    if (access_ && index == 1 && result == QUOR_PASS && !closed_)
        access_->ResponseEnded(server.NowUs(), sides_[1].bytes);
}

// Turns the module's result into what happens to the chunk. Blocked, handled and stopped have
// their own ends; a failure or a refusing anomaly closes under --fail-closed; a pending chunk is
// held or streamed; what remains is forwarded.
void RelayConnection::Act(size_t index, int32_t result, const uint8_t* data, size_t length) {
    switch (result) {
        case QUOR_BLOCKED:
            stats().Add(RelayCounter::kBlocked);
            StopInspection(result, "result 17: blocked; both sides are closed");
            // Half-closed and lingering like any close of the relay's own, so
            // that what the client still sends turns it into no reset.
            CloseAfterFlush("blocked: closed");
            return;
        case QUOR_HANDLED:
            Handled();
            return;
        case QUOR_STOP_INSPECTION:
            Stopped(index, data, length);
            return;
        case QUOR_FAILED:
            stats().Add(RelayCounter::kFailed);
            if (options().failClosed) {
                FailClosed(index, result, "result 20: failed", refuseCause_);
                return;
            }
            break;
        default:
            break;
    }
    // Checked even for a result that would let the chunk through, since a cause listed in
    // FailClosedRefuses() outweighs the answer.
    if (options().failClosed && refuseCause_) {
        FailClosed(index, result, "result " + std::to_string(result) + " with an anomaly", refuseCause_);
        return;
    }
    // A pending head is held in any case. A pending body is held only with the hold option;
    // otherwise it streams on while the module gathers it, and a later verdict can cut the
    // connection but not call back what was sent.
    if (result == QUOR_PENDING && (options().hold || !sides_[index].inBody)) {
        Hold(index, data, length);
        return;
    }
    // Earlier chunks of the message go first. In the other order the receiver would see the tail
    // before the head.
    ForwardHeld(index);
    Forward(index, data, length);
}

// On a stop, either relays the rest without inspection or closes. Without --fail-closed any cause
// is relayed; with it, "tunnel" goes on while a cause such as "bad line" closes.
void RelayConnection::Stopped(size_t index, const uint8_t* data, size_t length) {
    const std::optional<std::string> cause = StopCause();
    worker_.Count(worker_.stopCauses, cause.value_or("unknown"));
    const std::string named = "result 9 (" + cause.value_or("no cause named") + ")";
    if (!options().failClosed || StopPassesFailClosed(cause)) {
        ForwardHeld(index);
        Forward(index, data, length);
        StopInspection(QUOR_STOP_INSPECTION,
                       named + ": the module stops inspecting this connection; the rest is relayed", cause);
        return;
    }
    stats().Add(RelayCounter::kStopsClosed);
    FailClosed(index, QUOR_STOP_INSPECTION, "stopped", stopCause_);
}

void RelayConnection::FailClosed(size_t index, int32_t result, const std::string& what,
                                 const std::optional<ModuleCause>& cause) {
    const std::string how = cause ? what + " (" + cause->cause + "), fail-closed" : what + ", fail-closed";
    // Only a 9 is a stop of the module's with a cause; a 20's cause is its anomaly.
    const std::optional<std::string> stop =
        result == QUOR_STOP_INSPECTION && cause ? std::optional<std::string>(cause->cause) : std::nullopt;
    // Frees the context and leaves kHttp before any answer is written, so that nothing more is fed
    // to the module while the close is under way.
    StopInspection(result, how + ": closed", stop);
    // The stream the module could not follow decides what the client hears.
    const bool requestSide = cause && cause->direction ? *cause->direction == ModuleCause::kRequest
                                                       : DirectionAt(index) == HostDirection::kToServer;
    // Three ends are possible: a reset if response bytes have gone out, a 400 if the request was
    // at fault, a 502 if the response was. The direction named by the cause wins over that of the
    // chunk, so a request fault noticed during a response chunk still gives a 400.
    if (responseStarted_) {
        // A response under way is cut with a reset: a close could pass for
        // the end of one that runs to the close.
        Finish(how + ": response cut", Close::kAbortBoth);
        return;
    }
    AnswerAndClose(requestSide ? kRequestRefused : kResponseRefused,
                   how + ": " + std::string(requestSide ? "400" : "502") + " sent, closed");
}

void RelayConnection::Hold(size_t index, const uint8_t* data, size_t length) {
    Side& side = sides_[index];
    side.held.append(reinterpret_cast<const char*>(data), length);
    // The head timeout is for clients slow to finish a head. Held body bytes and the server's side
    // fall under the idle timeout alone.
    if (index == 0 && !side.inBody) HeadStarted();
    // The limit itself still fits: with 1000 allowed, 1000 held bytes wait and 1001 overflow. The
    // chunk is appended before the test, so held can exceed the limit by up to one chunk.
    if (side.held.size() <= options().holdBytes) return;
    stats().Add(RelayCounter::kHoldOverflows);
    if (options().failClosed) {
        FailClosed(index, QUOR_PENDING, "more than the hold limit waits for a verdict");
        return;
    }
    // Past the bound the message streams on; a verdict can still close the connection.
    Note("more than the hold limit waits for a verdict; the held bytes go on");
    // Makes Act() stream later pending chunks of this message. With the hold option they are
    // gathered afresh instead, up to the limit, and let go in turn.
    side.inBody = true;
    ForwardHeld(index);
}

void RelayConnection::ForwardHeld(size_t index) {
    Side& side = sides_[index];
    // Reset even if nothing was held, because reaching this point means the client's head is
    // complete and its timeout must not fire later.
    if (index == 0) headSince_.reset();
    if (side.held.empty()) return;
    // Moved to a local first. A failed write inside Forward() can lead through OnError() and
    // BadGateway() to AnswerAndClose(), which clears held while its bytes would still be in use.
    std::string held;
    held.swap(side.held);
    Forward(index, held);
}

void RelayConnection::Handled() {
    stats().Add(RelayCounter::kHandled);
    // Held bytes of both directions are dropped: the module's reset or its output takes their
    // place, and forwarding them would deliver what the verdict was meant to stop.
    sides_[0].held.clear();
    sides_[1].held.clear();
    headSince_.reset();
    const bool reset = scans_.lastVerdict() == VERDICT_RESET || scans_.lastVerdict() == VERDICT_RESET_AND_REPLACE;
    if (reset) {
        // The reset comes first: a replacement written after it has no
        // connection left to go into, so none is sent.
        if (SocketDestroyed(client_)) {
            stats().Add(RelayCounter::kModuleResets);
            StopInspection(QUOR_HANDLED, "result 18: the module reset the connection (the client socket is gone)");
            Finish("reset by verdict: the module reset the connection", Close::kAbortServer);
            return;
        }
        // Reached when the addresses given to the module name no socket of this host, as behind a
        // balancer, or when its reset had no effect. The relay then resets both sides itself.
        stats().Add(RelayCounter::kRelayResets);
        Note("the module's reset did not take (the client socket is still open); the relay resets it");
        StopInspection(QUOR_HANDLED, "result 18: reset verdict; the relay resets the connection");
        Finish("reset by verdict: the relay reset the connection", Close::kAbortBoth);
        return;
    }
    StopInspection(QUOR_HANDLED,
                   "result 18: the module wrote into the connection; the relay sends it and closes both sides");
    // The buffers are the worker's and the next Feed() of any of its connections empties them, so
    // the output is taken over before it is sent.
    std::array<std::string, 2> output;
    output.swap(worker_.output);
    FreeContext();
    // Written in place of the chunk: the module's request-stream output to the
    // server, its response-stream output to the client; all of it goes out
    // before the half-close.
    if (connected_) Forward(0, output[0]);
    Forward(1, output[1]);
    CloseAfterFlush(!output[1].empty()   ? "blocked: replacement sent, closed"
                    : !output[0].empty() ? "head rewritten and sent to the server, closed"
                                         : "handled by the module, closed");
}

// Ends the module's part but closes nothing: afterwards Process() relays bytes as they come unless
// the caller closes. It frees the context, so it must not be called from a callback inside
// ScanData().
void RelayConnection::StopInspection(int32_t result, const std::string& why, const std::optional<std::string>& cause) {
    // Counts connections that were being inspected. A refusal from Decide() arrives here in
    // another state and is not counted as a stop.
    if (state_ == State::kHttp) stats().Add(RelayCounter::kStopped);
    state_ = State::kStopped;
    FreeContext();
    if (ShowEvents()) {
        const Result shown = cause ? Result{result, "stopped: " + *cause} : Result{result, ResultName(result)};
        worker_.server.report().InspectionStopped(Place(), shown, why, cause);
    }
}

Result RelayConnection::NamedResult(int32_t result) const {
    if (result == QUOR_STOP_INSPECTION && stopCause_) return {result, "stopped: " + stopCause_->cause};
    return {result, ResultName(result)};
}

// Runs while the module is inside a call, so it only takes notes; Decide(), Act() and Stopped()
// draw the consequences once the call has returned.
void RelayConnection::OnModuleCause(const ModuleCause& cause) {
    if (cause.kind == ModuleCause::kNotSupported) {
        notHttpCause_ = cause.cause;
        return;
    }
    // The first refusing cause of a call is kept, as later ones may merely follow from it. Feed()
    // clears it before the next call.
    if (!refuseCause_ && FailClosedRefuses(cause.cause)) refuseCause_ = cause;
    if (cause.kind == ModuleCause::kStopped) {
        // Named once, in the call that first answers 9.
        if (stopCause_) return;
        stopCause_ = cause;
        // A stop the host's own verdict asked for is no anomaly of the traffic.
        if (cause.cause == "verdict") return;
    }
    if (!ShowEvents()) return;
    CallEvent event{};
    event.kind = CallEvent::kAnomaly;
    event.anomaly = AnomalyOf(cause, worker_.events, lastTx_, Place());
    worker_.events.push_back(std::move(event));
}

void RelayConnection::HeadStarted() {
    // Later bytes do not move the start, so sending slowly does not buy a client more time for its
    // head.
    if (headSince_) return;
    headSince_ = Clock::now();
    // Sets the timer anew only if it would fire too late. Armed for second 60, with a head begun
    // at second 5 and a timeout of 10, the deadline 15 comes first; with a timeout of 90 the timer
    // may fire at 60, and OnTimer() arms it again.
    if (*headSince_ + options().headTimeout < armedFor_) ArmTimer();
}

void RelayConnection::Note(const std::string& text) {
    if (!ShowEvents()) return;
    worker_.server.report().Note(Place(), text);
}

// ---- RelayConnection: host callbacks --------------------------------------------------

uint64_t RelayConnection::OnOpenContext(const ConnectionInfo* info) {
    hostContext_.Open(*worker_.server.engine, info, &info_);
    stats().Add(RelayCounter::kContextsOpened);
    // The connection's address serves as the host's handle for the context, so the object must
    // outlive the context. Finish() keeps to that by freeing the context before it calls Forget().
    return reinterpret_cast<uint64_t>(this);
}

void RelayConnection::OnCloseContext() {
    if (hostContext_.Close(*worker_.server.engine)) stats().Add(RelayCounter::kContextsClosed);
}

// Gives the policy's verdict on one record, called by the module from within ScanData(). Besides
// the verdict it leaves behind what Act() needs: whether a body follows and whether a response
// runs until the close.
int32_t RelayConnection::OnScan(ScanRequest* request) {
    RelayServer& server = worker_.server;
    HostRecords& records = *server.records;
    if (!records.CheckRequest(request)) return VERDICT_PASS;
    ScanRecord* record = request->record;
    // Before the verdict can replace what the record holds.
    RecordContents contents = records.Read(record);
    std::optional<RecordFacts> facts;
    // Collected before Scan() for the same reason as the contents: afterwards the record may hold
    // a replacement instead of what the peer sent.
    if (access_) facts = ReadRecordFacts(contents, *record, false, false, false);
    const uint64_t before = scans_.transactions();
    ScanHandler::Answer answer = scans_.Scan(records, *worker_.policy, record, contents);
    if (scans_.transactions() != before) stats().Add(RelayCounter::kTransactions);
    lastTx_ = answer.event.txId;
    answer.event.place = Place();
    // Must come before the event is moved into the worker's list below, which leaves answer.event
    // without its contents.
    if (facts) access_->Scan(answer.event, std::move(*facts), answer.bodyFollows, sides_[1].bytes);

    Side& side = sides_[answer.request ? 0 : 1];
    if (answer.head && answer.verdict == VERDICT_PASS) {
        // Decides how Act() treats the next pending answer. A request head that passes with a body
        // to follow sets inBody, and the body chunks stream unless the hold option is on; the
        // body's own scan further down clears it again.
        side.inBody = answer.bodyFollows;
        if (!answer.request) untilClose_ = answer.untilClose;
    }
    if (!answer.head && (record->flags & SCAN_FLAG_BODY_SCAN) != 0) side.inBody = false;
    if (ShowEvents()) {
        // Made in place: a call event is large, and there is one a scan.
        CallEvent& event = worker_.events.emplace_back();
        event.kind = CallEvent::kScan;
        event.scan = std::move(answer.event);
    }
    return answer.verdict;
}

// Collects what the module writes and sends nothing itself. Handled() forwards the collected bytes
// if the call ends in QUOR_HANDLED; after any other result they are dropped when the next Feed()
// clears the buffers.
int32_t RelayConnection::OutputTrampoline(void* outputContext, uint32_t direction, const uint8_t* data, uint32_t length,
                                          uint32_t more, uint32_t kind) {
    auto* context = static_cast<OutputContext*>(outputContext);
    if (context == nullptr) return 0;
    RelayConnection& connection = *context->connection;
    RelayWorker& worker = connection.worker_;
    HostEngine& engine = *worker.server.engine;
    if (worker.calling != &connection) engine.Violation("output outside the connection's QuorScanData call");
    if (!ScanHandler::CheckOutput(engine, direction, data, length, kind)) return 0;
    std::string& out = worker.output[Index(static_cast<HostDirection>(direction))];
    // The limit covers the sum of one direction within one call, so output in many small pieces is
    // bounded like a single large one. The piece that would pass it is left out whole.
    if (out.size() + length > kMaxOutputBytes) {
        engine.Violation("output beyond " + std::to_string(kMaxOutputBytes) + " bytes in one call");
        return 0;
    }
    if (length > 0) out.append(reinterpret_cast<const char*>(data), length);
    worker.stats.Add(RelayCounter::kOutputBytes, length);
    if (connection.access_ && static_cast<HostDirection>(direction) == HostDirection::kToClient &&
        kind == QUOR_OUTPUT_MESSAGE)
        connection.access_->Answered(std::string_view(reinterpret_cast<const char*>(data), length));
    if (!connection.ShowEvents()) return 0;

    CallEvent& event = worker.events.emplace_back();
    event.kind = CallEvent::kOutput;
    event.output = connection.scans_.Output(direction, data, length, more, kind);
    event.output.place = connection.Place();
    return 0;
}

void RelayConnection::FreeContext() {
    // Several closing paths free the context on their way to Finish(), which frees it again; the
    // null test makes the repeats harmless.
    if (context_ == nullptr) return;
    worker_.freeing = this;
    worker_.server.module.FreeContext(context_);
    worker_.freeing = nullptr;
    context_ = nullptr;
    // Comes after the module has returned, because its close callback, OnCloseContext(), belongs
    // to the freeing that is being checked.
    hostContext_.CheckFreed(*worker_.server.engine, id_);
}

// ---- RelayConnection: ends, faults and timeouts --------------------------------------

void RelayConnection::OnEof(size_t index) {
    Side& side = sides_[index];
    side.eof = true;
    if (index == 0 && state_ == State::kUndecided) {
        if (side.held.empty()) {
            Decide(QUOR_NOT_HTTP, "(the client sent nothing)");
        } else {
            const int32_t answer = Probe(side.held);
            // No more bytes can come, so a request for more data has become a no. Anything but
            // QUOR_OK is passed on as not HTTP.
            Decide(answer == QUOR_OK ? answer : QUOR_NOT_HTTP, "on all the client sent");
        }
        if (closed_ || closing_) return;
    }
    if (index == 1 && AnswerOwed()) {
        BadGateway("the upstream closed before it answered");
        return;
    }
    if (!side.held.empty()) {
        // The stream ended before a verdict came. A response without framing
        // ends with the server's close, so its body verdict never comes: it
        // goes on inspected as far as the module could read it.
        if (options().failClosed && !(index == 1 && side.inBody && untilClose_)) {
            FailClosed(index, QUOR_PENDING, "ended before a verdict");
            return;
        }
        ForwardHeld(index);
    }
    // Passes the half-close on at once if nothing is pending; otherwise OnWritable() gets here
    // after the last byte is written.
    AfterFlush(index);
}

void RelayConnection::OnError(size_t index, const asio::error_code& error, bool writing) {
    // index names the direction: reading its source or writing its destination failed.
    const bool clientFailed = (index == 0) != writing;
    // The relay had already decided to close, so a client that goes away now is no abort; the
    // stored reason is reported.
    if (closing_ && clientFailed) {
        Finish(closeHow_, Close::kAbortClient);
        return;
    }
    stats().Add(RelayCounter::kAborted);
    if (!clientFailed && AnswerOwed()) {
        BadGateway("the upstream failed before it answered: " + error.message());
        return;
    }
    // The side that still works is reset rather than closed in order, so that it does not take a
    // cut stream for a complete one.
    const std::string who = clientFailed ? "client" : "upstream";
    Finish(who + " " + (writing ? "write" : "read") + " failed: " + error.message(),
           clientFailed ? Close::kAbortServer : Close::kAbortClient);
}

void RelayConnection::BadGateway(const std::string& why, std::string_view answer) {
    stats().Add(RelayCounter::kBadGateways);
    // The status code is cut out of the answer itself: in "HTTP/1.1 502 ..." the first nine
    // characters are the version and a space, and the next three are 502. An answer passed here
    // has to begin in that form.
    Note(why + "; the client gets a " + std::string(answer.substr(9, 3)));
    AnswerAndClose(answer, std::string(answer.substr(9, 3)) + ": " + why);
}

void RelayConnection::UpstreamUnreachable() {
    if (upstreamTimedOut_) {
        BadGateway("the upstream did not accept in time", kGatewayTimeout);
    } else {
        BadGateway("the upstream is unreachable");
    }
}

// Replaces whatever was still awaiting a verdict with the relay's own answer. Bytes already
// pending for the client stay ahead of it, because Forward() queues behind them.
void RelayConnection::AnswerAndClose(std::string_view answer, const std::string& how) {
    FreeContext();
    if (state_ == State::kHttp) state_ = State::kStopped;
    sides_[0].held.clear();
    sides_[1].held.clear();
    Forward(1, answer);
    CloseAfterFlush(how);
}

void RelayConnection::CloseAfterFlush(const std::string& how) {
    if (closed_) return;
    // From here CanRead() refuses both sides, so no new bytes join the buffers that are being
    // emptied.
    closing_ = true;
    closeHow_ = how;
    TryCloseFlushed();
}

// Called again after each flush while closing, and goes on only when both directions are written
// out. An upstream that never connected is not waited for. lingerUntil_ being set means the
// half-close was already sent.
void RelayConnection::TryCloseFlushed() {
    if (closed_ || lingerUntil_) return;
    if (sides_[1].pending.size() > sides_[1].pendingStart) return;
    if (connected_ && sides_[0].pending.size() > sides_[0].pendingStart) return;
    asio::error_code ignored;
    upstream_.close(ignored);
    // Needed beyond saving memory: CanRead() refuses a side with pending bytes, and bytes left
    // over from a failed connect would keep the client from being drained below.
    std::string().swap(sides_[0].pending);
    sides_[0].pendingStart = 0;
    // Only the sending half is closed. Closing a socket with unread input makes the kernel send a
    // reset, which can destroy the answer before the client has read it; so the client is read and
    // ignored until it ends or kLinger runs out.
    client_.shutdown(tcp::socket::shutdown_send, ignored);
    if (sides_[0].eof) {
        Finish(closeHow_, Close::kOrderly);
        return;
    }
    lingerUntil_ = Clock::now() + kLinger;
    ArmTimer();
    WantRead(0);
}

void RelayConnection::Finish(const std::string& how, Close close) {
    if (closed_) return;
    // Set before anything is torn down, so that a callback or handler reaching this connection in
    // the meantime returns early and the end is reported once.
    closed_ = true;
    asio::error_code ignored;
    timer_.cancel();
    connectTimer_.cancel();
    // With linger on and a time of zero, close() sends a reset and discards unsent data. Without
    // it the same close() ends the stream in order.
    const asio::socket_base::linger abort(true, 0);
    if (close == Close::kAbortClient || close == Close::kAbortBoth) client_.set_option(abort, ignored);
    if ((close == Close::kAbortServer || close == Close::kAbortBoth) && connected_)
        upstream_.set_option(abort, ignored);
    client_.close(ignored);
    upstream_.close(ignored);
    FreeContext();
    worker_.SnapshotAccount();
    // Its place under the connection limit is free before the end is shown.
    worker_.Forget(this);
    if (access_) access_->Ended(worker_.server.NowUs(), sides_[1].bytes);
    if (ShowEvents()) {
        worker_.server.report().ConnectionEnded(Place(), how, scans_.transactions(), Quality{});
    }
}

void RelayConnection::Abort(const std::string& how) { Finish(how, Close::kAbortBoth); }

// Tells whether a close now would cut nothing off. An undecided connection qualifies only before
// its first byte, an inspected one when every transaction has its response: with 3 transactions
// and 2 response heads, one answer is outstanding. In the other states message boundaries are
// unknown, so the answer is no.
bool RelayConnection::AtRest() const {
    for (const Side& side : sides_)
        if (!side.held.empty() || side.pending.size() > side.pendingStart || side.inBody) return false;
    if (state_ == State::kUndecided) return sides_[0].bytes == 0;
    if (state_ != State::kHttp) return false;
    return !scans_.RequestsWaiting() && scans_.responseHeads() == scans_.transactions();
}

void RelayConnection::OnDrain() { DrainIfAtRest(); }

void RelayConnection::DrainIfAtRest() {
    // Asked after reads and flushes as well as when the drain begins, so a busy connection closes
    // at its first pause between messages.
    if (!worker_.draining || closed_ || closing_ || !AtRest()) return;
    Finish("drain: closed between messages", Close::kOrderly);
}

// Takes the earlier of the idle and head deadlines: last activity at 20 with 60 idle gives 80, a
// head begun at 15 with a timeout of 10 gives 25, and 25 is used. While lingering, that deadline
// replaces both.
void RelayConnection::ArmTimer() {
    if (closed_) return;
    const RelayOptions& o = options();
    Clock::time_point deadline = lastActivity_ + o.idleTimeout;
    if (headSince_) deadline = std::min(deadline, *headSince_ + o.headTimeout);
    if (lingerUntil_) deadline = *lingerUntil_;
    armedFor_ = deadline;
    // Setting a new expiry cancels the wait before it; that handler comes back with an error and
    // OnTimer() ignores it.
    timer_.expires_at(deadline);
    auto self = shared_from_this();
    timer_.async_wait([self](const asio::error_code& error) { self->OnTimer(error); });
}

// A timer that fires is only a reason to look: each deadline is computed again from the current
// times. If activity has moved the deadline on in the meantime, none of the branches closes and
// the timer is armed for what remains.
void RelayConnection::OnTimer(const asio::error_code& error) {
    if (error || closed_) return;
    const Clock::time_point now = Clock::now();
    if (lingerUntil_) {
        if (now >= *lingerUntil_) {
            Finish(closeHow_, Close::kOrderly);
            return;
        }
    } else if (proxyHeader_ && headSince_ && now >= *headSince_ + options().headTimeout) {
        RefuseProxy("none whole within the head timeout");
        return;
    } else if (headSince_ && now >= *headSince_ + options().headTimeout) {
        stats().Add(RelayCounter::kHeadTimeouts);
        StopInspection(QUOR_PENDING, "head timeout: the client did not complete its head in time");
        Finish("head timeout", Close::kAbortBoth);
        return;
    } else if (now >= lastActivity_ + options().idleTimeout) {
        stats().Add(RelayCounter::kIdleTimeouts);
        // A client that has sent its request and waits on a connected upstream gets a 504; one
        // that is merely idle is closed without an answer.
        if (AnswerOwed() && connected_) {
            BadGateway("idle timeout: the upstream did not answer", kGatewayTimeout);
        } else {
            Finish("idle timeout", Close::kOrderly);
        }
        return;
    }
    ArmTimer();
}

}  // namespace quorhost
