// The emulated handheld device: the far end of the serial line.
//
// A Device is a pure state machine. The caller hands it the bytes that came
// from the PC and the current time in milliseconds (any monotonic origin),
// and sends on whatever bytes it returns. Between arrivals the caller calls
// on_time() no later than next_deadline_ms(): the hello, time-outs and
// delayed answers run from there. The only outside resource is the flash
// folder (and the optional wire log).
//
//   hl::emu::Config cfg;
//   cfg.flash_dir = "/tmp/flash";
//   hl::emu::Device dev(cfg);
//   auto hello = dev.on_time(0);                    // 0D 0A
//   auto ack = dev.on_bytes(bytes("LNK"), 10);       // 06: linked
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "faults.h"
#include "status.h"

#ifndef HL_EMU_DEFAULT_HELLO_ANSWER
#define HL_EMU_DEFAULT_HELLO_ANSWER "LNK"
#endif

namespace hl::emu {

// Seconds since 2000-01-01 00:00:00 on the device's clock (which has no
// time zone) for a civil date and time.
int64_t clock_seconds(int year, int month, int day, int hour, int minute, int second);

struct Config {
    // Host folder that holds the flash. Required; created when missing.
    std::filesystem::path flash_dir;
    // The three bytes the PC answers the hello with (the build's
    // HOSTLINK_HELLO_ANSWER, "LNK" unless configured otherwise).
    std::string hello_answer = HL_EMU_DEFAULT_HELLO_ANSWER;
    // CR LF goes out this often while the link is down (first one at once).
    uint64_t hello_interval_ms = 500;
    // Send CR LF in front of the ACK that accepts the hello answer.
    bool crlf_before_hello_ack = false;
    std::vector<Fault> faults;
    // When set, both directions are logged there (see wire_log.h).
    std::string wire_log_path;
    // Reported by command 7.
    std::array<uint8_t, 8> version{'E', 'M', 'U', '0', '1', '.', '0', '0'};
    // Reported by command 15: millivolts.
    uint32_t battery = 3900;
    // The device clock when now_ms is 0; it runs with now_ms.
    int64_t clock_at_zero = clock_seconds(2024, 1, 1, 12, 0, 0);
    // Attribute byte of every file in listings and download answers.
    uint8_t file_attributes = 0x20;
    // Most entries in one listing page (1..23). The PC asks for more while a
    // page is full, so a listing ends with a shorter, maybe empty page.
    unsigned listing_page = 5;
    // Drop the link after this long without a byte from the PC (0: never).
    uint64_t link_idle_ms = 0;
    // Command 6 also drops the link (as a reboot would); otherwise it only
    // returns to the root directory.
    bool reset_unlinks = false;
    // The 512-byte system file at start; empty gives bytes 0, 1, ..., 255, 0, ...
    std::vector<uint8_t> system_file;
    // Told the clock the PC has just set (seconds as clock_seconds counts)
    // and each system file the device has taken, so that a device that
    // outlasts its process can keep them.
    std::function<void(int64_t clock)> on_clock_set;
    std::function<void(const std::array<uint8_t, 512>& system_file)> on_system_file;
    // Notes on what the device did and why (ignored bytes, refusals, faults).
    std::function<void(uint64_t now_ms, std::string_view note)> on_event;
    // The XMODEM data phases are left to an outside peer (another XMODEM
    // implementation): after the PC's ACK of the response the device waits in
    // phase "external" until end_hand_over(). The x* faults do not apply then.
    bool hand_over_data_phase = false;
};

// A data phase left to an outside peer (Config::hand_over_data_phase).
struct HandOver {
    enum Kind { Send, Receive } kind = Send;
    int code = 0;       // the command: 8 download, 9 upload, 17 system file
    Bytes data;         // Send: the file's content
    uint32_t size = 0;  // the announced size; a Receive keeps exactly this much
    Bytes early;        // PC bytes that came after the ACK of the response
};

class Device {
public:
    // Throws std::invalid_argument for an unusable configuration.
    explicit Device(Config config);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Bytes from the PC; returns the bytes the device sends in reply. Timers
    // that are due by now_ms run first.
    std::vector<uint8_t> on_bytes(std::span<const uint8_t> in, uint64_t now_ms);
    // Lets time pass; returns what the device sends by itself.
    std::vector<uint8_t> on_time(uint64_t now_ms);
    // When on_time() must next be called; nullopt when nothing is pending.
    std::optional<uint64_t> next_deadline_ms() const;

    bool linked() const;
    // Short name of the current phase, for notes and tests: "unlinked",
    // "hello-ack-held", "idle", "response-due", "await-response-ack",
    // "sending", "receiving", "external", "mute".
    std::string_view phase() const;
    std::string current_directory() const;
    const std::array<uint8_t, 512>& system_file() const;

    // The data phase the device has just left to its peer, once; bytes the PC
    // sends meanwhile belong to the peer and are collected in `early` until
    // then.
    std::optional<HandOver> take_hand_over();
    // The peer has finished: `ok` when it completed the transfer; for a
    // Receive, `received` is what it kept (at least the announced size).
    void end_hand_over(bool ok, std::span<const uint8_t> received, uint64_t now_ms);

    void add_fault(const Fault& fault);
    void clear_faults();
    const std::vector<Fault>& faults() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace hl::emu
