// SPDX-License-Identifier: MIT
// Writes the relay's lines (its events, the access log) from a thread of its
// own, so that no event loop ever waits for a reader: each thread gathers its
// lines in a buffer of its own and hands them over whole, a block at a time,
// to a bounded queue per output. A block that finds its queue full is
// dropped and its lines counted; so is what a stalled output still holds
// when the relay ends and its time to settle is over.
//
// The writer never blocks in a write to a pipe, a FIFO, a terminal or a
// socket: it waits for one to take bytes in poll(), with the other outputs
// and its own wake-up, and writes at most PIPE_BUF bytes at a time, which
// such an output then takes whole.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorhost {

class EventWriter {
public:
    static constexpr size_t kMaxOutputs = 2;
    // Bytes waiting for an output, queued and taken, at most, unless told.
    static constexpr size_t kDefaultQueueBytes = 8u << 20;
    // A thread hands its buffer over at this size even before its wake-up runs.
    static constexpr size_t kFlushBytes = 64 * 1024;
    // The writer takes more of a queue once what it took is down to this.
    static constexpr size_t kTakeBytes = 256 * 1024;
    // Buffers written kept for the threads' next lines, so that no buffer is
    // allocated on one thread and freed on another line after line.
    static constexpr size_t kMaxSpares = 64;
    // Buffers of a file written in one writev at most.
    static constexpr size_t kMaxGather = 64;
    // The writer looks for lines this often; a queue woken sooner past a
    // quarter of its bound, or 1 MiB. Each wake-up of another thread costs
    // the one that wakes it, so the event loops wake the writer seldom.
    static constexpr std::chrono::milliseconds kWriteEvery{20};
    static constexpr size_t kWakeBytes = 1u << 20;
    // The writer's thread yields to the event loops.
    static constexpr int kNice = 10;

    using Output = size_t;

    struct Counts {
        uint64_t dropped = 0;  // lines that found the queue full
        uint64_t lost = 0;     // lines still waiting when the time to settle was over
        int error = 0;         // errno of the write that failed; later lines are dropped
    };

    explicit EventWriter(size_t queueBytes = kDefaultQueueBytes)
        : queueBytes_(queueBytes),
          flushBytes_(std::min(kFlushBytes, queueBytes / 4)),
          wakeBytes_(std::min(kWakeBytes, queueBytes / 4)) {}
    ~EventWriter();
    EventWriter(const EventWriter&) = delete;
    EventWriter& operator=(const EventWriter&) = delete;

    // Before Start: the lines of a new output go to file's descriptor (what
    // its stdio buffer holds is flushed first; nothing may use it afterwards).
    Output Add(std::FILE* file);
    void Start();

    // The calling thread gathers its lines until Flush. wake is called on
    // that thread when a line lands in its empty buffer: it must see to a
    // Flush soon, as an event loop does with a posted handler. A thread that
    // is not bound hands each line over at once.
    void BindThread(std::function<void()> wake);
    // Flushes, then hands over each line at once again.
    void UnbindThread();
    // Whole lines, each ending in a newline.
    void Append(Output output, std::string_view lines);
    // Hands the calling thread's gathered lines over to the writer.
    void Flush();

    // Waits up to timeout for everything queued to be written; then counts
    // what is left as lost and forgets it. True when nothing was lost.
    bool Settle(std::chrono::milliseconds timeout);
    // Settles, then ends the writer's thread.
    bool Stop(std::chrono::milliseconds timeout);

    Counts counts(Output output) const;

private:
    struct Queue {
        int fd = -1;
        bool regular = false;  // a file: its writes do not wait for a reader
        std::deque<std::string> blocks;
        size_t bytes = 0;  // queued and taken, not yet written
        std::atomic<uint64_t> dropped{0};
        std::atomic<uint64_t> lost{0};
        std::atomic<int> error{0};
        // The writer thread's own: taken from blocks, the first written up to done.
        std::deque<std::string> taken;
        size_t done = 0;
        size_t takenBytes = 0;  // of taken, not yet written
    };

    // Queues block, or drops it when its queue is full; block is then an empty buffer to fill again.
    void Submit(Output output, std::string& block);
    void Run();
    // Takes queued blocks of the outputs whose taken bytes are written; true when one has bytes left.
    bool Take();
    // Writes what output holds, or one PIPE_BUF when it is no file; false when it failed.
    bool WriteSome(Queue& queue);
    void Written(Queue& queue, size_t bytes);
    // What is left of the queue is gone, its lines counted in counter; under the lock.
    void Forget(Queue& queue, std::atomic<uint64_t>& counter);
    void Recycle(std::string& block);
    void Wake();
    bool Idle() const;

    size_t queueBytes_;
    size_t flushBytes_;  // a block stays well inside a small queue
    size_t wakeBytes_;
    std::array<Queue, kMaxOutputs> queues_;
    std::vector<std::string> spares_;
    size_t outputs_ = 0;
    mutable std::mutex lock_;
    std::condition_variable settled_;
    std::thread thread_;
    int wakeFd_ = -1;
    bool stopping_ = false;
    bool woken_ = false;       // a wake-up is on its way to the writer
    bool forgetting_ = false;  // the time to settle is over: what is left goes
    uint64_t settles_ = 0;     // the writer's count of forgettings done
};

}  // namespace quorhost
