// The engine driven as it is in the library: a real reader thread stepping it
// while the test's thread delivers timer messages and cancels. Run under
// ThreadSanitizer (preset native-tsan) this proves the steps, ticks and
// cancels serialise, and that every exchange ends exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "fake_link.h"
#include "hostlink/protocol/wire_trace.h"

namespace hostlink::testing {
namespace {

class ThreadedHost : public LinkPort, public DialogView, public ReaderControl {
public:
    explicit ThreadedHost(LinkEngine*& engine) : engine_(engine) {}

    void write_bytes(std::span<const std::uint8_t> b) override { on_write(Bytes(b.begin(), b.end())); }
    void write_block(std::span<const std::uint8_t> b) override { on_write(Bytes(b.begin(), b.end())); }
    void purge_receive() override {}
    void start_timer(TimerId id, unsigned) override { timer(id) = true; }
    void stop_timer(TimerId id) override { timer(id) = false; }
    bool dialog_enabled() override { return enabled_; }
    void enable_cancel_and_dialog() override { enabled_ = true; }
    void progress_step() override {}
    void close_dialog() override { ++closes; }
    bool port_owned() override { return true; }
    bool start_reader(std::uint8_t) override {
        running_ = true;
        reader_left_ = false;
        reader_ = std::thread([this] { reader_loop(); });
        return true;
    }
    void stop_reader(bool) override {
        running_ = false;
        if (std::this_thread::get_id() == reader_.get_id()) return;
        while (!reader_left_) std::this_thread::yield();
    }

    void join() {
        if (reader_.joinable()) reader_.join();
    }

    std::size_t pending() {
        std::lock_guard g(lock);
        return to_deliver.size();
    }

    std::atomic<int> closes{0};
    std::atomic<bool> answer{true};
    std::mutex lock;
    std::deque<Bytes> to_deliver;

private:
    std::atomic<bool>& timer(TimerId id) { return id == TimerId::Tick ? tick_ : overall_; }

    void on_write(const Bytes& w) {
        if (!answer || w.size() < 5) return;  // a request: ACK, then the answer in pieces
        std::lock_guard g(lock);
        to_deliver.push_back(Bytes{wire::ACK});
        const Bytes r = response(w[0], 0);
        for (std::uint8_t b : r) to_deliver.push_back(Bytes{b});
    }

    void reader_loop() {
        while (running_) {
            // A chunk stays counted as pending until it has been stepped.
            Bytes chunk;
            {
                std::lock_guard g(lock);
                if (!to_deliver.empty()) chunk = to_deliver.front();
            }
            if (chunk.empty()) {
                if (!engine_->receiving()) break;
                std::this_thread::yield();
                continue;
            }
            const bool more = engine_->on_received(chunk);
            {
                std::lock_guard g(lock);
                to_deliver.pop_front();
            }
            if (!more) break;
        }
        reader_left_ = true;
        engine_->on_reader_exit();
    }

    LinkEngine*& engine_;
    std::thread reader_;
    std::atomic<bool> running_{false};
    std::atomic<bool> reader_left_{true};
    std::atomic<bool> tick_{false}, overall_{false}, enabled_{false};
};

// Whole lines of a trace file that begin with the time and then `word`.
int count_lines(const std::string& path, const std::string& word) {
    std::ifstream in(path);
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l.size() > 7 && l.compare(7, word.size(), word) == 0;
    return n;
}

TEST(LinkEngineThreads, StepsTicksAndCancelsMeetAndTheExchangeEndsOnce) {
    const std::string trace_path = ::testing::TempDir() + "hostlink_threads_trace.txt";
    for (int round = 0; round < 300; ++round) {
        // Every fourth exchange is traced from both threads.
        const bool traced = round % 4 == 3;
        std::remove(trace_path.c_str());
        trace::set_file(traced ? trace_path.c_str() : nullptr);
        LinkEngine* engine_ptr = nullptr;
        ThreadedHost host(engine_ptr);
        ReceiveBuffer buffer;
        LinkEngine engine(host, host, host, buffer, handle_response);
        engine_ptr = &engine;
        host.answer = round % 3 != 2;  // every third device stays silent

        wire::RequestBlock block{};
        block.command = command::Reset;
        block.set_length(4);
        engine.set_display_mode(-2);
        ASSERT_TRUE(engine.start(block));

        // The dialog thread: ticks, and in some rounds a cancel.
        for (int tick = 0; host.closes == 0 && tick < 200; ++tick) {
            // Real ticks are 500 ms apart: let the reader drain what the
            // device has sent (it still races with the tick itself).
            while (host.pending() != 0 && host.closes == 0) std::this_thread::yield();
            engine.on_tick(TimerId::Tick);
            if (round % 2 == 1 && tick == round % 5) engine.on_cancel();
            std::this_thread::yield();
        }
        host.join();
        EXPECT_EQ(host.closes.load(), 1) << "round " << round;
        const int r = engine.result();
        EXPECT_TRUE(r == ResultOk || r == Cancelled || r == LinkFailed) << "round " << round << ": " << r;
        if (round % 2 == 0 && host.answer) EXPECT_EQ(r, ResultOk) << "round " << round;
        if (traced) {
            trace::set_file(nullptr);
            EXPECT_EQ(count_lines(trace_path, "start u_reset"), 1) << "round " << round;
            EXPECT_EQ(count_lines(trace_path, "end "), 1) << "round " << round;
        }
    }
    std::remove(trace_path.c_str());
}

}  // namespace
}  // namespace hostlink::testing
