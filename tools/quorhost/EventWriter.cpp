// SPDX-License-Identifier: MIT
#include "EventWriter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace quorhost {
namespace {

// The lines a thread gathers for the writer it is bound to.
struct ThreadLines {
    // Null while the thread is unbound. Append and Flush compare it with this, so a thread gathers
    // for at most one writer at a time.
    EventWriter* owner = nullptr;
    std::function<void()> wake;
    bool woken = false;  // wake was called and no Flush has run since
    // One buffer per output, indexed by the number that Add returned.
    std::array<std::string, EventWriter::kMaxOutputs> lines;
};

thread_local ThreadLines t_lines;

uint64_t LinesIn(std::string_view text) { return static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

EventWriter::~EventWriter() {
    // A std::thread destroyed while joinable ends the process, so a writer still running is
    // stopped here. With no time to settle, whatever is still queued is counted as lost.
    if (thread_.joinable()) Stop(std::chrono::milliseconds(0));
    // Closed only after the join, because Run polls and reads this descriptor.
    if (wakeFd_ >= 0) close(wakeFd_);
}

EventWriter::Output EventWriter::Add(std::FILE* file) {
    std::fflush(file);
    Queue& queue = queues_[outputs_];
    queue.fd = fileno(file);
    struct stat facts {};
    // If fstat fails, the output counts as no file and takes the careful path: poll first, then
    // small writes.
    queue.regular = fstat(queue.fd, &facts) == 0 && S_ISREG(facts.st_mode);
    return outputs_++;
}

void EventWriter::Start() {
    // Should eventfd fail, the descriptor is -1: Wake then skips its write and poll ignores the
    // entry, so the writer still looks for lines every kWriteEvery.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
}

void EventWriter::BindThread(std::function<void()> wake) {
    t_lines.owner = this;
    t_lines.wake = std::move(wake);
    t_lines.woken = false;
}

void EventWriter::UnbindThread() {
    if (t_lines.owner != this) return;
    // Must come before owner is cleared, since Flush returns at once for a thread that is not
    // bound to this writer.
    Flush();
    t_lines.owner = nullptr;
    t_lines.wake = nullptr;
}

void EventWriter::Append(Output output, std::string_view lines) {
    ThreadLines& mine = t_lines;
    if (mine.owner != this) {
        // Submit takes its block by reference and may leave a spare buffer in it, so the unbound
        // path needs a string of its own.
        std::string block(lines);
        Submit(output, block);
        return;
    }
    std::string& buffer = mine.lines[output];
    buffer.append(lines);
    // With the default bound of 8 MiB the limit is 64 KiB; with a bound of 64 KiB it is a quarter
    // of that, 16 KiB.
    if (buffer.size() >= flushBytes_) Submit(output, buffer);
    // One wake covers all lines of both outputs until the next Flush, so a burst of lines posts a
    // single handler.
    if (!mine.woken) {
        mine.woken = true;
        mine.wake();
    }
}

void EventWriter::Flush() {
    ThreadLines& mine = t_lines;
    if (mine.owner != this) return;
    mine.woken = false;
    for (size_t output = 0; output < outputs_; ++output)
        if (!mine.lines[output].empty()) Submit(output, mine.lines[output]);
}

void EventWriter::Submit(Output output, std::string& block) {
    if (block.empty()) return;
    Queue& queue = queues_[output];
    const std::lock_guard<std::mutex> hold(lock_);
    // A block is taken whole or dropped whole. queue.bytes also counts what the writer has taken
    // but not written, so a slow reader fills the bound even when blocks is empty. With 100 bytes
    // of room left, a block of 101 bytes is dropped.
    if (queue.error.load(std::memory_order_relaxed) != 0 || stopping_ || queue.bytes + block.size() > queueBytes_) {
        queue.dropped.fetch_add(LinesIn(block), std::memory_order_relaxed);
        block.clear();
        return;
    }
    queue.bytes += block.size();
    queue.blocks.push_back(std::move(block));
    // A moved-from string has an unspecified value; clearing it makes sure the caller gets an
    // empty buffer. A spare, if there is one, then brings its capacity along.
    block.clear();
    if (!spares_.empty()) {
        block.swap(spares_.back());
        spares_.pop_back();
    }
    // woken_ holds this to one eventfd write until Run has read the counter, however many blocks
    // arrive in between.
    if (queue.bytes >= wakeBytes_ && !woken_) Wake();
}

// The caller holds lock_, which guards spares_. With the spares full, the last assignment releases
// the buffer's memory.
void EventWriter::Recycle(std::string& block) {
    block.clear();
    if (spares_.size() < kMaxSpares) spares_.push_back(std::move(block));
    block = std::string();
}

void EventWriter::Wake() {
    woken_ = true;
    const uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof(one));
}

// Called under lock_. Zero bytes means written or forgotten, not merely taken by the writer.
bool EventWriter::Idle() const {
    for (size_t output = 0; output < outputs_; ++output)
        if (queues_[output].bytes != 0) return false;
    return true;
}

bool EventWriter::Take() {
    bool left = false;
    for (size_t output = 0; output < outputs_; ++output) {
        Queue& queue = queues_[output];
        // The test comes before the block is added, so the limit may be passed by one block. With
        // blocks of 64 KiB, four reach 256 KiB and a fifth is still taken, for 320 KiB.
        // queue.bytes stays as it is, because nothing has been written yet.
        while (!queue.blocks.empty() && queue.takenBytes <= kTakeBytes) {
            queue.takenBytes += queue.blocks.front().size();
            queue.taken.push_back(std::move(queue.blocks.front()));
            queue.blocks.pop_front();
        }
        if (queue.takenBytes != 0) left = true;
    }
    return left;
}

void EventWriter::Written(Queue& queue, size_t bytes) {
    // Changed outside the lock because only the writer's thread uses takenBytes.
    queue.takenBytes -= bytes;
    const std::lock_guard<std::mutex> hold(lock_);
    queue.bytes -= bytes;
    // One write can finish several blocks and part of the next. With blocks of 150 and 300 bytes,
    // done at 100 and 200 bytes written, done becomes 300; the first block goes, done falls to
    // 150, and the next write starts there.
    for (queue.done += bytes; !queue.taken.empty() && queue.done >= queue.taken.front().size();) {
        queue.done -= queue.taken.front().size();
        Recycle(queue.taken.front());
        queue.taken.pop_front();
    }
    if (Idle()) settled_.notify_all();
}

void EventWriter::Forget(Queue& queue, std::atomic<uint64_t>& counter) {
    uint64_t lines = 0;
    for (std::string& block : queue.taken) {
        // Only the first taken block can be partly written, so only it is counted from done. Of
        // "ab\ncd\n" with 4 bytes written, "d\n" remains and counts as one line: a line cut in the
        // middle is counted too.
        lines += LinesIn(std::string_view(block).substr(&block == &queue.taken.front() ? queue.done : 0));
        Recycle(block);
    }
    for (std::string& block : queue.blocks) {
        lines += LinesIn(block);
        Recycle(block);
    }
    counter.fetch_add(lines, std::memory_order_relaxed);
    queue.blocks.clear();
    queue.taken.clear();
    queue.done = 0;
    queue.takenBytes = 0;
    queue.bytes = 0;
    if (Idle()) settled_.notify_all();
}

// Needs at least one taken block with bytes left; Run checks takenBytes before it comes here.
bool EventWriter::WriteSome(Queue& queue) {
    ssize_t written;
    if (queue.regular) {
        iovec pieces[kMaxGather];
        size_t count = 0;
        for (auto block = queue.taken.begin(); block != queue.taken.end() && count < kMaxGather; ++block, ++count) {
            const size_t skip = count == 0 ? queue.done : 0;
            pieces[count] = iovec{block->data() + skip, block->size() - skip};
        }
        written = writev(queue.fd, pieces, static_cast<int>(count));
    } else {
        const std::string& block = queue.taken.front();
        // With a PIPE_BUF of 4096, a block of 10000 bytes goes out as 4096, 4096 and 1808, with a
        // poll before each.
        written = write(queue.fd, block.data() + queue.done, std::min<size_t>(block.size() - queue.done, PIPE_BUF));
    }
    if (written < 0) {
        // Nothing was consumed, so the same bytes are tried again: at once for a file, after the
        // next poll for the others.
        if (errno == EINTR || errno == EAGAIN) return true;
        // Saved first, since later calls may change errno.
        const int error = errno;
        const std::lock_guard<std::mutex> hold(lock_);
        // Set under the lock that Submit holds for its check, so no block can enter the queue
        // after Forget has emptied it.
        queue.error.store(error, std::memory_order_relaxed);
        Forget(queue, queue.dropped);
        return false;
    }
    Written(queue, static_cast<size_t>(written));
    return true;
}

void EventWriter::Run() {
    // Traffic first: the event loops are not preempted to write their lines.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kNice);
    std::vector<pollfd> fds;
    std::vector<Queue*> polled;
    for (;;) {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            // Settle only asks; the forgetting happens here because taken, done and takenBytes
            // belong to this thread.
            if (forgetting_) {
                for (size_t output = 0; output < outputs_; ++output) Forget(queues_[output], queues_[output].lost);
                forgetting_ = false;
                ++settles_;
                settled_.notify_all();
            }
            // Take runs before the test, so blocks queued before stopping_ was set are still
            // written. Submit refuses later ones, so the queues can only shrink.
            if (!Take() && stopping_) return;
        }
        // A file takes its bytes without a reader: written at once, in full.
        bool wroteFile = false;
        fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
        // The null entry stands for the wake-up, which keeps the indexes of polled and fds the
        // same.
        polled.assign(1, nullptr);
        for (size_t output = 0; output < outputs_; ++output) {
            Queue& queue = queues_[output];
            if (queue.takenBytes == 0) continue;
            if (queue.regular) {
                // A file takes every piece taken, a few writes at most.
                while (queue.takenBytes != 0 && WriteSome(queue)) {
                }
                wroteFile = true;
            } else {
                fds.push_back(pollfd{queue.fd, POLLOUT, 0});
                polled.push_back(&queue);
            }
        }
        // After a file write poll only looks, without waiting, so that the loop returns to Take
        // for more. On failure revents means nothing, and the round starts again.
        if (poll(fds.data(), fds.size(), wroteFile ? 0 : static_cast<int>(kWriteEvery.count())) < 0) continue;
        if ((fds[0].revents & POLLIN) != 0) {
            uint64_t count = 0;
            (void)!read(wakeFd_, &count, sizeof(count));
            const std::lock_guard<std::mutex> hold(lock_);
            // A block queued between the read and this line sends no wake-up, but the Take of the
            // next round finds it.
            woken_ = false;
        }
        // Errors and hang-ups count as well as POLLOUT: the write then fails and its errno ends
        // the queue.
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents != 0) WriteSome(*polled[i]);
    }
}

bool EventWriter::Settle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(lock_);
    if (settled_.wait_for(hold, timeout, [this] { return Idle(); })) return true;
    // Without a running writer nobody would answer forgetting_, and the wait below would never
    // end.
    if (!thread_.joinable()) return false;
    const uint64_t target = settles_ + 1;
    forgetting_ = true;
    Wake();
    // No timeout here: the writer answers when it next reaches the top of its loop. Comparing with
    // target guards against spurious wake-ups.
    settled_.wait(hold, [&] { return settles_ >= target; });
    return false;
}

bool EventWriter::Stop(std::chrono::milliseconds timeout) {
    // Settles before stopping_ is set, so other threads may still queue lines during this time.
    const bool all = Settle(timeout);
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        Wake();
    }
    if (thread_.joinable()) thread_.join();
    return all;
}

// Reads without the lock, so the three values may come from different moments.
EventWriter::Counts EventWriter::counts(Output output) const {
    const Queue& queue = queues_[output];
    return {queue.dropped.load(std::memory_order_relaxed), queue.lost.load(std::memory_order_relaxed),
            queue.error.load(std::memory_order_relaxed)};
}

}  // namespace quorhost
