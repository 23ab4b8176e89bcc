// hl-emulator: the emulated device on a pseudo-terminal, for end-to-end
// tests (the library under Wine opens the terminal as its COM port) and
// benchmarks. See README.md for the options.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "device.h"
#include "flash.h"
#include "wire_log.h"
#include "xmodem_peer.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "hl-emulator: %s\n", msg.c_str());
  std::exit(2);
}

void usage() {
  std::fputs(
      "usage: hl-emulator --link PATH --flash DIR [options]\n"
      "  --link PATH             symlink to create for the terminal the PC opens\n"
      "  --flash DIR             host folder that holds the device's flash\n"
      "  --wire-log FILE         log both directions: '<ms> PC|DEV <hex bytes>'\n"
      "  --hello-answer ABC      the three bytes that answer the hello (" HL_EMU_DEFAULT_HELLO_ANSWER ")\n"
      "  --hello-interval-ms N   CR LF period while unlinked (500)\n"
      "  --hello-crlf            send CR LF in front of the ACK of the hello answer\n"
      "  --baud N                pace the device's output to N/10 bytes per second\n"
      "  --pace-pc               with --baud: the PC's bytes too take their time on the line\n"
      "  --xmodem-peer lrzsz     leave the XMODEM data phases to lrzsz's sx and rx\n"
      "  --fault FAULT           inject a fault (repeatable, or comma-separated)\n"
      "  --seed-demo             fill an empty flash folder with sample content\n"
      "  --battery N             battery value reported (3900)\n"
      "  --version-text TEXT     the 8 version bytes (EMU01.00)\n"
      "  --file-attributes N     attribute byte of files (32)\n"
      "  --listing-page N        entries per listing page (5)\n"
      "  --clock 'YYYY-MM-DD HH:MM:SS'  device clock at start (host local time)\n"
      "  --link-idle-ms N        drop the link after N ms without a byte (0: never)\n"
      "  --reset-unlinks         the reset command also drops the link\n"
      "  --sysfile FILE          512-byte system file: read at start, written at exit\n"
      "  --quiet                 no notes on standard error\n",
      stderr);
}

uint64_t to_number(const std::string& opt, const std::string& v) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
  if (v.empty() || *end || errno) die("bad number for " + opt + ": " + v);
  return n;
}

speed_t speed_of(uint64_t baud) {
  switch (baud) {
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B38400;
  }
}

using Clock = std::chrono::steady_clock;

constexpr unsigned long kPacedTimerSlackNs = 1000;
constexpr int kPacedNice = -10;

// Lateness of a paced line's bursts, in microseconds.
struct Lateness {
  uint64_t count = 0, sum = 0, max = 0;
  void add(uint64_t us) {
    ++count;
    sum += us;
    max = std::max(max, us);
  }
  std::string text() const {
    return std::to_string(count) + " bursts, " + std::to_string(count ? sum / count : 0) + " us late on average, " +
           std::to_string(max) + " us at most";
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string link_path, flash_dir, wire_log_path, sysfile_path;
  uint64_t baud = 0;
  bool seed = false, quiet = false, pace_pc = false, xmodem_peer = false;
  std::string clock_text;
  hl::emu::Config cfg;

  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) die(a + " needs a value");
      return args[++i];
    };
    if (a == "--link") link_path = value();
    else if (a == "--flash") flash_dir = value();
    else if (a == "--wire-log") wire_log_path = value();
    else if (a == "--hello-answer") cfg.hello_answer = value();
    else if (a == "--hello-interval-ms") cfg.hello_interval_ms = to_number(a, value());
    else if (a == "--hello-crlf") cfg.crlf_before_hello_ack = true;
    else if (a == "--baud") baud = to_number(a, value());
    else if (a == "--pace-pc") pace_pc = true;
    else if (a == "--xmodem-peer") {
      if (value() != "lrzsz") die("--xmodem-peer knows only lrzsz");
      xmodem_peer = true;
    }
    else if (a == "--fault") {
      std::string list = value();
      std::size_t start = 0;
      while (start <= list.size()) {
        const std::size_t comma = list.find(',', start);
        const std::string one = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!one.empty()) {
          std::string err;
          auto f = hl::emu::parse_fault(one, &err);
          if (!f) die("--fault " + one + ": " + err);
          cfg.faults.push_back(*f);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (a == "--seed-demo") seed = true;
    else if (a == "--battery") cfg.battery = static_cast<uint32_t>(to_number(a, value()));
    else if (a == "--version-text") {
      const std::string v = value();
      if (v.size() != 8) die("--version-text needs exactly 8 characters");
      std::copy(v.begin(), v.end(), cfg.version.begin());
    } else if (a == "--file-attributes") cfg.file_attributes = static_cast<uint8_t>(to_number(a, value()));
    else if (a == "--listing-page") cfg.listing_page = static_cast<unsigned>(to_number(a, value()));
    else if (a == "--clock") clock_text = value();
    else if (a == "--link-idle-ms") cfg.link_idle_ms = to_number(a, value());
    else if (a == "--reset-unlinks") cfg.reset_unlinks = true;
    else if (a == "--sysfile") sysfile_path = value();
    else if (a == "--quiet") quiet = true;
    else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else {
      usage();
      die("unknown option " + a);
    }
  }
  if (link_path.empty() || flash_dir.empty()) {
    usage();
    die("--link and --flash are required");
  }

  if (clock_text.empty()) {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    cfg.clock_at_zero = hl::emu::clock_seconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  } else {
    int y, mo, d, h, mi, s;
    if (std::sscanf(clock_text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6)
      die("--clock wants 'YYYY-MM-DD HH:MM:SS'");
    cfg.clock_at_zero = hl::emu::clock_seconds(y, mo, d, h, mi, s);
  }
  if (!sysfile_path.empty()) {
    std::ifstream in(sysfile_path, std::ios::binary);
    if (in) {
      cfg.system_file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (cfg.system_file.size() != 512) die(sysfile_path + " does not hold 512 bytes");
    }
  }
  if (seed) {
    std::string err;
    if (!hl::emu::FlashFs::seed_demo(flash_dir, &err)) std::fprintf(stderr, "hl-emulator: demo content not added: %s\n", err.c_str());
  }
  cfg.flash_dir = flash_dir;
  std::filesystem::path peer_dir;
  if (xmodem_peer) {
    if (access("/usr/bin/sx", X_OK) != 0 || access("/usr/bin/rx", X_OK) != 0)
      die("--xmodem-peer lrzsz needs /usr/bin/sx and /usr/bin/rx (Debian package lrzsz)");
    std::string pattern = (std::filesystem::temp_directory_path() / "hl-emulator-peer-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) die(std::string("mkdtemp: ") + std::strerror(errno));
    peer_dir = pattern;
    cfg.hand_over_data_phase = true;
  }
#if defined(__linux__)
  // A paced line wakes every byte time; the default 50 us of slack would
  // be added to the last byte of every block.
  if (baud) prctl(PR_SET_TIMERSLACK, kPacedTimerSlackNs, 0, 0, 0);
#endif
  // On a busy machine a paced line's wake-ups come late; a higher priority
  // (where allowed) keeps the line's clock, and the process mostly sleeps.
  if (baud) setpriority(PRIO_PROCESS, 0, kPacedNice);
  const Clock::time_point start = Clock::now();
  auto now_ms = [&] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  auto now_us = [&] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
  };
  if (!quiet) {
    cfg.on_event = [](uint64_t ms, std::string_view note) {
      std::fprintf(stderr, "hl-emulator: %llu %.*s\n", static_cast<unsigned long long>(ms), static_cast<int>(note.size()),
                   note.data());
    };
  }

  hl::emu::WireLog wire;
  if (!wire_log_path.empty() && !wire.open(wire_log_path)) die("cannot open " + wire_log_path);

  // The terminal. Keeping a slave descriptor of our own means the PC's
  // closes never leave the master without a peer (no EIO, no hang-up).
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) die(std::string("posix_openpt: ") + std::strerror(errno));
  char slave_name[256];
  if (ptsname_r(master, slave_name, sizeof slave_name) != 0) die("ptsname_r failed");
  const int slave = open(slave_name, O_RDWR | O_NOCTTY);
  if (slave < 0) die(std::string("open ") + slave_name + ": " + std::strerror(errno));
  termios tio{};
  if (tcgetattr(slave, &tio) == 0) {
    cfmakeraw(&tio);
    cfsetspeed(&tio, speed_of(baud));
    tcsetattr(slave, TCSANOW, &tio);
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

  struct stat st {};
  if (lstat(link_path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) die(link_path + " exists and is not a symbolic link");
    unlink(link_path.c_str());
  }
  if (symlink(slave_name, link_path.c_str()) != 0) die("symlink " + link_path + ": " + std::strerror(errno));

  std::unique_ptr<hl::emu::Device> device;
  try {
    device = std::make_unique<hl::emu::Device>(cfg);
  } catch (const std::exception& e) {
    unlink(link_path.c_str());
    die(e.what());
  }

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  sigset_t block, normal;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigprocmask(SIG_BLOCK, &block, &normal);
  sigdelset(&normal, SIGTERM);
  sigdelset(&normal, SIGINT);

  std::printf("READY %s\n", slave_name);
  std::fflush(stdout);

  // The line. With --baud the device's output leaves at N/10 bytes/s; with
  // --pace-pc too, the PC's bytes reach the device only when their 10 bits
  // have passed, and so do the device's at the PC (each byte is written when
  // its last bit would arrive). Times are kept in microseconds and the waits
  // are exact to them, so the rig adds as little as it can to each block.
  const uint64_t byte_us = baud ? 10000000 / baud : 0;
  const bool pace_in = pace_pc && byte_us;
  std::vector<uint8_t> pending;
  std::size_t pending_at = 0;
  uint64_t next_byte_us = 0;
  constexpr std::size_t kPendingLimit = 1 << 20;
  std::deque<std::pair<uint64_t, uint8_t>> arriving;  // PC bytes on the line: when they arrive
  uint64_t in_free_us = 0;
  // How late the paced line delivers the last byte of each burst, either
  // way: the rig's own share of the time per block.
  Lateness out_late, in_late;

  auto queue = [&](const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return;
    if (pending_at == pending.size()) {
      pending.clear();
      pending_at = 0;
      const uint64_t t = now_us();
      if (byte_us && next_byte_us < t) next_byte_us = pace_in ? t + byte_us : t;
    }
    if (pending.size() - pending_at + bytes.size() > kPendingLimit) return;  // nobody reads the line
    pending.insert(pending.end(), bytes.begin(), bytes.end());
  };

  auto flush = [&] {
    while (pending_at < pending.size()) {
      std::size_t n = pending.size() - pending_at;
      if (byte_us) {
        const uint64_t t = now_us();
        if (t < next_byte_us) return;
        n = std::min<std::size_t>(n, (t - next_byte_us) / byte_us + 1);
      }
      const ssize_t w = write(master, pending.data() + pending_at, n);
      if (w <= 0) return;  // EAGAIN: wait for POLLOUT
      wire.dev(now_ms(), std::span<const uint8_t>(pending.data() + pending_at, static_cast<std::size_t>(w)));
      pending_at += static_cast<std::size_t>(w);
      if (byte_us) {
        next_byte_us += static_cast<uint64_t>(w) * byte_us;
        // The last byte of a burst (a block, an answer): how late it left.
        if (pending_at == pending.size()) out_late.add(now_us() - (next_byte_us - byte_us));
      }
    }
  };

  // The outside XMODEM peer of the running data phase (--xmodem-peer), and
  // the PC's bytes that came after its phase ended on the line.
  std::unique_ptr<hl::emu::XmodemPeer> peer;
  uint64_t peer_over_ms = 0;
  std::vector<uint8_t> held;
  std::vector<uint8_t> peer_tail;  // the peer's output from its last answer on

  auto to_peer = [&](std::span<const uint8_t> in) {
    std::vector<uint8_t> mine;
    for (uint8_t b : in) {
      if (!held.empty() || !peer->watch().pc_byte(b)) held.push_back(b);
      else mine.push_back(b);
    }
    peer->send(mine);
    if (peer->watch().over() && !peer_over_ms) peer_over_ms = now_ms();
  };

  auto start_peer = [&] {
    auto h = device->take_hand_over();
    if (!h) return;
    try {
      peer = std::make_unique<hl::emu::XmodemPeer>(*h, peer_dir, quiet);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "hl-emulator: %s\n", e.what());
      device->end_hand_over(false, {}, now_ms());
      return;
    }
    peer_over_ms = 0;
    held.clear();
    peer_tail.clear();
    to_peer(h->early);
  };

  auto deliver = [&](std::span<const uint8_t> in) {
    const uint64_t t = now_ms();
    wire.pc(t, in);
    if (peer) {
      to_peer(in);
      return;
    }
    queue(device->on_bytes(in, t));
    if (xmodem_peer) start_peer();
  };

  auto end_peer = [&] {
    std::vector<uint8_t> received;
    const bool ok = peer->finish(received);
    peer.reset();
    device->end_hand_over(ok, received, now_ms());
    queue(peer_tail);
    peer_tail.clear();
    std::vector<uint8_t> rest;
    rest.swap(held);
    if (!rest.empty()) {
      queue(device->on_bytes(rest, now_ms()));
      if (xmodem_peer) start_peer();
    }
  };

  auto read_peer = [&] {
    std::vector<uint8_t> got(4096);
    const ssize_t n = read(peer->output_fd(), got.data(), got.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      end_peer();
      return;
    }
    got.resize(static_cast<std::size_t>(n));
    const bool was_over = peer->watch().over();
    std::size_t now_out = 0;
    for (; now_out < got.size() && !peer->watch().over(); ++now_out) peer->watch().peer_byte(got[now_out]);
    if (!was_over && peer->watch().over()) {
      // The peer's last answer (the ACK of the EOT) waits until the peer
      // has left and the device has stored what it received, as the device
      // itself stores before it answers.
      --now_out;
      peer_over_ms = now_ms();
    }
    queue(std::vector<uint8_t>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(now_out)));
    peer_tail.insert(peer_tail.end(), got.begin() + static_cast<std::ptrdiff_t>(now_out), got.end());
  };

  auto take_arrivals = [&] {
    std::vector<uint8_t> in;
    const uint64_t t = now_us();
    uint64_t due = 0;
    while (!arriving.empty() && arriving.front().first <= t) {
      due = arriving.front().first;
      in.push_back(arriving.front().second);
      arriving.pop_front();
    }
    if (in.empty()) return;
    if (arriving.empty()) in_late.add(t - due);
    deliver(in);
  };

  std::vector<uint8_t> buf(4096);
  while (!g_stop) {
    if (!peer) queue(device->on_time(now_ms()));
    take_arrivals();
    flush();
    if (peer && peer_over_ms && now_ms() > peer_over_ms + hl::emu::XmodemPeer::kExitGraceMs) {
      peer->terminate();
      peer_over_ms = now_ms();
    }

    // The next wake-up, in microseconds (-1: none).
    int64_t timeout_us = -1;
    auto wake_by = [&](int64_t us) { timeout_us = timeout_us < 0 ? us : std::min(timeout_us, us); };
    if (!peer) {
      if (auto d = device->next_deadline_ms()) {
        const uint64_t n = now_ms();
        wake_by(*d > n ? static_cast<int64_t>(std::min<uint64_t>(*d - n, 60000)) * 1000 : 0);
      }
    } else if (peer_over_ms) {
      wake_by(static_cast<int64_t>(hl::emu::XmodemPeer::kExitGraceMs) * 1000);
    }
    if (!arriving.empty()) {
      const uint64_t t = now_us();
      wake_by(arriving.front().first > t ? static_cast<int64_t>(arriving.front().first - t) : 0);
    }
    short events = POLLIN;
    if (pending_at < pending.size()) {
      const uint64_t t = now_us();
      if (byte_us && next_byte_us > t) wake_by(static_cast<int64_t>(next_byte_us - t));
      else events |= POLLOUT;
    }
    pollfd pfd[2] = {{master, events, 0}, {peer ? peer->output_fd() : -1, POLLIN, 0}};
    timespec ts{};
    timespec* tsp = nullptr;
    if (timeout_us >= 0) {
      ts.tv_sec = timeout_us / 1000000;
      ts.tv_nsec = static_cast<long>(timeout_us % 1000000) * 1000L;
      tsp = &ts;
    }
    const int r = ppoll(pfd, peer ? 2 : 1, tsp, &normal);
    if (r < 0) {
      if (errno == EINTR) continue;
      die(std::string("poll: ") + std::strerror(errno));
    }
    if (r > 0 && (pfd[0].revents & POLLIN)) {
      const ssize_t n = read(master, buf.data(), buf.size());
      if (n > 0) {
        const auto in = std::span<const uint8_t>(buf.data(), static_cast<std::size_t>(n));
        if (pace_in) {
          const uint64_t t = now_us();
          for (uint8_t b : in) {
            in_free_us = std::max(in_free_us, t) + byte_us;
            arriving.emplace_back(in_free_us, b);
          }
        } else {
          deliver(in);
        }
      }
    }
    if (peer && r > 0 && (pfd[1].revents & (POLLIN | POLLHUP | POLLERR))) read_peer();
    take_arrivals();
    flush();
  }
  peer.reset();
  if (pace_in) {
    std::printf("PACING device->PC %s; PC->device %s\n", out_late.text().c_str(), in_late.text().c_str());
    std::fflush(stdout);
  }
  if (!peer_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(peer_dir, ec);
  }

  if (!sysfile_path.empty()) {
    std::ofstream out(sysfile_path, std::ios::binary | std::ios::trunc);
    const auto& sf = device->system_file();
    out.write(reinterpret_cast<const char*>(sf.data()), static_cast<std::streamsize>(sf.size()));
  }
  char target[256];
  const ssize_t len = readlink(link_path.c_str(), target, sizeof target - 1);
  if (len > 0 && std::string(target, static_cast<std::size_t>(len)) == slave_name) unlink(link_path.c_str());
  close(slave);
  close(master);
  return 0;
}
