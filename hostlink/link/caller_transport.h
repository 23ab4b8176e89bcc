// The transport a caller provides through hl_new_with_transport: C callbacks
// and their context, behind the seam every link runs over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "hostlink/include/hostlink.h"
#include "hostlink/link/transport.h"

namespace hostlink {

class CallerTransport final : public Transport {
public:
    // nullopt when ops lacks a required member (or its size does not cover them).
    static std::optional<hl_transport> checked_ops(const hl_transport* ops);

    CallerTransport(const hl_transport& ops, void* ctx, std::string name)
        : ops_(ops), ctx_(ctx), name_(std::move(name)) {}
    ~CallerTransport() override { close_port(); }

    const std::string& name() const override { return name_; }
    void set_speed_code(std::int32_t speed_code) override;
    bool open_port() override;
    void close_port() override;
    bool is_open() const override { return open_; }
    OpenFailure open_failure() const override { return open_failure_; }
    int open_errno() const override { return 0; }
    ReadResult read_bytes(std::span<std::uint8_t> into, int timeout_ms) override;
    void wake() override;
    int longest_wait_ms() const override;
    std::int64_t now_ms() const override;

    void write_bytes(std::span<const std::uint8_t> bytes) override { write_all(bytes); }
    void write_block(std::span<const std::uint8_t> bytes) override { write_all(bytes); }
    void purge_receive() override;

private:
    class CallerLines;
    void write_all(std::span<const std::uint8_t> bytes);
    void set_up_adapter();

    const hl_transport ops_;
    void* const ctx_;
    const std::string name_;
    std::uint32_t baud_ = 9600;
    bool open_ = false;
    OpenFailure open_failure_ = OpenFailure::None;
};

}  // namespace hostlink
