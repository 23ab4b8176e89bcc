// The engine driven as the Win32 layer drives it (ThreadedLink): a real
// reader thread feeding it while the test's thread delivers timer messages
// and cancels. Run under ThreadSanitizer (preset native-tsan) this proves the
// steps, ticks and cancels serialise, their effects are carried out without
// a race, and every exchange ends exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "fake_link.h"
#include "hostlink/win32/link_threads_win32.h"

namespace hostlink::testing {
namespace {

class ThreadedHost : public LinkPort, public ExchangeView, public ReaderControl {
public:
    explicit ThreadedHost(win32::ThreadedLink*& link) : link_(link) {}

    void write_bytes(std::span<const std::uint8_t> b) override { on_write(Bytes(b.begin(), b.end())); }
    void write_block(std::span<const std::uint8_t> b) override { on_write(Bytes(b.begin(), b.end())); }
    void purge_receive() override {}
    void start_timer(LinkTimer id, unsigned) override { timer(id) = true; }
    void stop_timer(LinkTimer id) override { timer(id) = false; }
    // Cancel is offered from the first tick on (the policy of mode -2).
    void ticked(bool) override { enabled = true; }
    void exchange_ended() override { ++closes; }
    bool start_reader(std::uint8_t) override {
        reader_started = true;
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
    std::atomic<bool> reader_started{false};
    std::atomic<bool> answer{true};
    std::atomic<bool> enabled{false};
    std::mutex lock;
    std::deque<Bytes> to_deliver;

private:
    std::atomic<bool>& timer(LinkTimer id) { return id == LinkTimer::Tick ? tick_ : overall_; }

    void on_write(const Bytes& w) {
        if (!answer || w.size() < 5) return;  // a request: ACK, then the answer in pieces
        std::lock_guard g(lock);
        to_deliver.push_back(Bytes{wire::ACK});
        const Bytes r = response(w[0], 0);
        for (std::uint8_t b : r) to_deliver.push_back(Bytes{b});
    }

    void reader_loop() {
        // The step that ends the exchange stops the reader, on this thread or
        // the dialog's.
        while (running_) {
            // A chunk stays counted as pending until it has been fed.
            Bytes chunk;
            {
                std::lock_guard g(lock);
                if (!to_deliver.empty()) chunk = to_deliver.front();
            }
            if (chunk.empty()) {
                std::this_thread::yield();
                continue;
            }
            link_->received(chunk);
            std::lock_guard g(lock);
            to_deliver.pop_front();
        }
        reader_left_ = true;
    }

    win32::ThreadedLink*& link_;
    std::thread reader_;
    std::atomic<bool> running_{false};
    std::atomic<bool> reader_left_{true};
    std::atomic<bool> tick_{false}, overall_{false};
};

// Whole lines of a trace that begin with the time and then `word`.
int count_lines(const std::string& text, const std::string& word) {
    std::istringstream in(text);
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l.size() > 7 && l.compare(7, word.size(), word) == 0;
    return n;
}

TEST(LinkEngineThreads, StepsTicksAndCancelsMeetAndTheExchangeEndsOnce) {
    for (int round = 0; round < 300; ++round) {
        win32::ThreadedLink* link_ptr = nullptr;
        ThreadedHost host(link_ptr);
        // Every fourth exchange is traced from both threads.
        StringTrace trace;
        trace.enabled = round % 4 == 3;
        LinkEngine engine(handle_response);
        win32::ThreadedLink link(engine, host, host, host, &trace);
        link_ptr = &link;
        host.answer = round % 3 != 2;  // every third device stays silent

        wire::RequestBlock block{};
        block.command = command::Reset;
        block.set_length(4);
        engine.policy() = policy_for(DisplayMode{DisplayMode::kText}, block.command);
        ExchangeSetup setup;
        setup.command_name = export_name(block.command);
        link.start(block, setup, true);
        ASSERT_TRUE(host.reader_started.load()) << "round " << round;

        // The dialog thread: ticks, and in some rounds a cancel.
        for (int tick = 0; host.closes == 0 && tick < 200; ++tick) {
            // Real ticks are 500 ms apart: let the reader drain what the
            // device has sent (it still races with the tick itself).
            while (host.pending() != 0 && host.closes == 0) std::this_thread::yield();
            link.timer(LinkTimer::Tick);
            if (round % 2 == 1 && tick == round % 5) link.cancel();
            std::this_thread::yield();
        }
        host.join();
        EXPECT_EQ(host.closes.load(), 1) << "round " << round;
        const int r = engine.result();
        EXPECT_TRUE(r == ResultOk || r == Cancelled || r == LinkFailed) << "round " << round << ": " << r;
        if (round % 2 == 0 && host.answer) EXPECT_EQ(r, ResultOk) << "round " << round;
        if (trace.enabled) {
            EXPECT_EQ(count_lines(trace.text, "start u_reset"), 1) << "round " << round;
            EXPECT_EQ(count_lines(trace.text, "end "), 1) << "round " << round;
        }
    }
}

}  // namespace
}  // namespace hostlink::testing
