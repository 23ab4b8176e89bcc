// The call frame's world in memory: a busy flag, request blocks, PC files,
// and a dialog that runs the exchange against a device answering each write.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "fake_link.h"
#include "hostlink/command/call_frame.h"

namespace hostlink::testing {

// Tests set the failure switches and the content here and read the results back from here. The
// file objects below hold only a reference to this record, so what was written, committed or
// discarded can still be checked once they are gone.
struct MemoryFiles {
    // Download side.
    bool create_fails = false;
    bool write_fails = false;
    bool commit_fails = false;
    std::optional<DiskSpace> space = DiskSpace{4096, 1u << 20};
    Bytes written;
    bool committed = false;
    bool discarded = false;
    std::uint8_t committed_attributes = 0;
    std::uint16_t date = 0, time = 0;
    // Upload side.
    bool open_fails = false;
    bool read_fails = false;
    int reads = 0;  // attempts, failed ones included
    Bytes content;
    std::optional<std::uint64_t> announced_size;  // overrides content.size()
    UploadFacts facts{0, 0x6000, 0x5A21, 0x21};
    bool upload_closed = false;
};

class MemoryDownloadFile : public DownloadFile {
public:
    explicit MemoryDownloadFile(MemoryFiles& f) : f_(f) {}
    bool write(std::span<const std::uint8_t> b) override {
        if (f_.write_fails) return false;
        f_.written.insert(f_.written.end(), b.begin(), b.end());
        return true;
    }
    std::optional<DiskSpace> free_space() override { return f_.space; }
    void set_times(std::uint16_t d, std::uint16_t t) override {
        f_.date = d;
        f_.time = t;
    }
    void close() override {}
    bool commit(std::uint8_t attributes) override {
        if (f_.commit_fails) return false;
        f_.committed = true;
        f_.committed_attributes = attributes;
        return true;
    }
    void discard() override { f_.discarded = true; }

private:
    MemoryFiles& f_;
};

class MemoryUploadFile : public UploadFile {
public:
    explicit MemoryUploadFile(MemoryFiles& f) : f_(f) {}
    // Hands out the content in pieces and returns 0 at its end: ten bytes read four at a time give
    // 4, 4, 2 and 0. The content must not shrink below pos_ while the file is open, because the
    // subtraction is unsigned.
    std::ptrdiff_t read(std::uint8_t* dest, std::size_t n) override {
        ++f_.reads;
        if (f_.read_fails) return -1;
        const std::size_t k = std::min(n, f_.content.size() - pos_);
        // The data pointer of an empty vector may be null, and memcpy must not be given null even
        // for zero bytes.
        if (k != 0) std::memcpy(dest, f_.content.data() + pos_, k);
        pos_ += k;
        return static_cast<std::ptrdiff_t>(k);
    }
    UploadFacts facts() override {
        UploadFacts facts = f_.facts;
        facts.size = f_.announced_size.value_or(f_.content.size());
        return facts;
    }
    void close() override { f_.upload_closed = true; }

private:
    MemoryFiles& f_;
    std::size_t pos_ = 0;
};

class FakePlatform : public FramePlatform {
public:
    FakePlatform() {
        link.runner = &runner;
        // The answer is queued, not delivered here: the write comes from the middle of an engine
        // step, and delivering at once would enter the engine again before that step is done. The
        // lambda keeps this, so the platform must stay where it was built.
        link.on_write = [this](const Bytes& w) {
            if (device) {
                Bytes reply = device(w);
                if (!reply.empty()) pending.push_back(std::move(reply));
            }
        };
    }

    bool claim_busy() override {
        if (busy) return false;
        busy = true;
        return true;
    }
    void release_busy() override { busy = false; }
    bool shared_port_open() override { return link.port_open; }
    // Failed attempts are counted too. A new block replaces the previous one and frees it, so a
    // pointer from an earlier call is dead after the next successful one.
    wire::RequestBlock* obtain_block() override {
        ++blocks_obtained;
        if (block_fails) return nullptr;
        block = std::make_unique<wire::RequestBlock>();
        std::memset(block.get(), 0, sizeof *block);
        return block.get();
    }
    // Frees nothing: the block stays in the member until the next one is obtained, so a test can
    // still look at it after the frame has given it back.
    bool release_block(wire::RequestBlock*) override {
        ++blocks_released;
        return !release_fails;
    }
    // Returns false only when the dialog could not be created. An exchange that was refused at its
    // start, or that ran out of ticks, still returns true, and its outcome has to be read from the
    // engine.
    bool run_dialog(wire::RequestBlock& b, const ExchangeSetup& setup, DisplayMode mode) override {
        if (dialog_fails) return false;  // the dialog could not even be created
        ++dialogs;
        sent_blocks.push_back(b);
        shown_mode = mode;
        link.show(mode, engine.policy(), b.command);
        // The count of closes is the loop's end signal, so a close left over from the previous
        // dialog must not end this one.
        link.dialog_closes = 0;
        runner.start(b, setup, link.owned);
        if (!engine.running()) return true;
        if (b.command == command::Negotiate && device) pending.push_back(device(Bytes{}));
        for (int i = 0; i < tick_limit && link.dialog_closes == 0; ++i) {
            while (!pending.empty() && link.dialog_closes == 0) {
                // Taken off the queue before delivery, because the engine may write in response
                // and so append the device's next answer.
                Bytes chunk = std::move(pending.front());
                pending.pop_front();
                if (before_delivery) before_delivery(chunk);
                deliver_shaped(chunk);
            }
            // Time moves on only when no answer is waiting, so a device that answers each write is
            // never overtaken by a time-out.
            if (link.dialog_closes == 0) link.tick();
        }
        // Answers left over after the close must not reach the next exchange.
        pending.clear();
        return true;
    }
    std::unique_ptr<DownloadFile> create_download_file(const char*) override {
        ++downloads_created;
        if (files.create_fails) return nullptr;
        return std::make_unique<MemoryDownloadFile>(files);
    }
    std::unique_ptr<UploadFile> open_upload_file(const char*) override {
        ++uploads_opened;
        if (files.open_fails) return nullptr;
        return std::make_unique<MemoryUploadFile>(files);
    }

    // How the device's answers reach the engine: each answer in one read, each
    // byte in a read of its own, or each answer with bytes trailing in its read.
    enum class Delivery { Whole, Bytewise, Trailing };
    Delivery delivery = Delivery::Whole;
    static inline const Bytes kTrailing = {0x41, 0x00, 0xFF, 0x7E};

    void deliver_shaped(const Bytes& chunk) {
        switch (delivery) {
            case Delivery::Whole: link.deliver(chunk); break;
            case Delivery::Bytewise: link.deliver_bytewise(chunk); break;
            case Delivery::Trailing: {
                Bytes with = chunk;
                with.insert(with.end(), kTrailing.begin(), kTrailing.end());
                link.deliver(with);
                break;
            }
        }
    }

    // Answers each write of the PC with the bytes to deliver (maybe none).
    // A negotiation first calls it with an empty write: the device's hello.
    std::function<Bytes(const Bytes& written)> device;
    // Sees each answer of the device just before the engine gets it.
    std::function<void(const Bytes& chunk)> before_delivery;

    // The order of these members matters: the runner is built from the engine, the link and the
    // trace, and the frame from the engine, so each must be declared before its user.
    FakeLink link;
    StringTrace trace;
    LinkEngine engine{handle_response};
    LinkRunner runner{engine, link, link, link, &trace};
    CallFrame frame{*this, engine};
    MemoryFiles files;
    std::deque<Bytes> pending;
    std::unique_ptr<wire::RequestBlock> block;
    // Copies made before the exchange starts, so they show the request as the frame filled it in,
    // untouched by any results.
    std::vector<wire::RequestBlock> sent_blocks;
    bool busy = false;
    bool block_fails = false;
    bool release_fails = false;
    bool dialog_fails = false;
    int dialogs = 0;
    DisplayMode shown_mode;  // of the last dialog
    int blocks_obtained = 0;
    int blocks_released = 0;
    int downloads_created = 0;
    int uploads_opened = 0;
    int tick_limit = 2000;
};

}  // namespace hostlink::testing
