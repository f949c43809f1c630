// quarlen-logs-agent: forwards the lines of its standard input to one
// CloudWatch Logs stream, as JSON envelopes naming the instance, the image
// and the level. One process per redirected stream:
//
//   app | quarlen-logs-agent
//   app 2> >(quarlen-logs-agent -stderr)
//
// Everything the agent has to say goes to standard error; standard output is
// never written.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/entity.hpp"
#include "agent/flags.hpp"
#include "agent/line_logger.hpp"
#include "agent/log_names.hpp"
#include "agent/settings.hpp"
#include "agent/stop_control.hpp"
#include "aws/credentials.hpp"
#include "base/error.hpp"
#include "base/resident.hpp"
#include "base/standard_descriptors.hpp"
#include "base/stderr.hpp"
#include "cwlogs/config.hpp"
#include "logger/logger.hpp"
#include "net/url.hpp"

namespace {

// The version the banner names stays 1.0.2 whatever the release
// (QLA_RELEASE_VERSION, in the packages and the User-Agent): scripts and
// log queries match the banner as it has always read.
constexpr std::string_view kBannerVersion = "1.0.2";
constexpr size_t kReadBlock = 32768;
// After a read that did not fill the buffer, the copy waits before the next
// one: an application that writes a few lines at a time would otherwise
// wake the agent for each write, and a wake-up costs more than the lines it
// brings. Lines wait for the next one-second tick anyway. The wait is
// kReadPause; when the input is a pipe, it is as long as three quarters of
// the pipe's room last at the rate the input came at lately, up to
// kLongReadPause, so a slow stream wakes the agent a few times a second
// rather than a hundred, and a writer that keeps its pace never finds the
// pipe full. A writer is held up only when it writes faster than 4/3 of its
// recent rate, for the rest of the wait: at most kLongReadPause after a
// quiet moment, and only for a burst of more than the pipe holds (64 KiB by
// default) within it.
constexpr std::chrono::nanoseconds kReadPause = std::chrono::milliseconds(10);
constexpr std::chrono::nanoseconds kLongReadPause = std::chrono::milliseconds(50);
// The room the agent asks of a pipe on its input (the default is 64 KiB):
// three quarters of it last kLongReadPause up to some 3.9 MB a second
// (39,000 100-byte lines), so that a busy stream wakes the agent 20 times a
// second rather than once per 48 KiB. A pipe holds pages only for what
// waits in it, and the writer's memory pays for them; a pipe that cannot
// grow keeps its size.
constexpr int kPipeRoom = 256 * 1024;

// The host's name as the kernel reports it; empty when it cannot be had.
std::string HostName() {
  const int fd = open("/proc/sys/kernel/hostname", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[256];
    ssize_t n;
    do {
      n = read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n >= 0) {
      std::string name(buf, static_cast<size_t>(n));
      if (!name.empty() && name.back() == '\n') name.pop_back();
      return name;
    }
  }
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) == 0) return buf;
  return "";
}

// An environment variable; unset and empty are the same.
std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

// The system's text for `err`, the way Go tools print it ("is a directory").
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

const base::Error& ErrShortWrite() {
  static const base::Error err = base::Error::New("short write");
  return err;
}

int64_t MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// How long to wait after a short read: `arrived` bytes came in the
// `elapsed` nanoseconds since the last wait began; `pipe_room` is the
// pipe's capacity (0: not a pipe).
int64_t ReadPause(uint64_t arrived, int64_t elapsed, uint64_t pipe_room) {
  if (pipe_room == 0) return kReadPause.count();
  const int64_t longest = kLongReadPause.count();
  // Three quarters of the room at the recent rate: room*3/4 / (arrived/elapsed).
  if (arrived == 0) return longest;
  const double pause = static_cast<double>(pipe_room) * 3 / 4 * static_cast<double>(elapsed) /
                       static_cast<double>(arrived);
  return std::clamp(static_cast<int64_t>(pause), kReadPause.count(), longest);
}

// How long poll(2) waits for `deadline`, in whole milliseconds rounded up;
// -1 for no deadline.
int PollTimeout(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::nanoseconds::zero()) return 0;
  return static_cast<int>(
      std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
}

// Waits until standard input is readable, reading the control pipe as it
// speaks. False when the stop deadline came first.
bool AwaitInput(agent::StopControl* control) {
  for (;;) {
    const int timeout = PollTimeout(control->Deadline());
    if (timeout == 0) return false;
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {control->fd(), POLLIN, 0}};
    const int ready = poll(fds, control->fd() >= 0 ? 2 : 1, timeout);
    if (ready < 0 && errno != EINTR) return true;  // the read says what is wrong
    if (ready <= 0) continue;
    if (fds[1].revents != 0) control->Read();
    if (fds[0].revents != 0) return true;
  }
}

// Copies standard input into the logger until the end of input (no error),
// a read error (its error), or the stop deadline (*stopped; no error). A
// full event queue does not end the copy: the logger writes such lines to
// standard error and takes the next ones. Standard input may be
// non-blocking: EAGAIN waits for it. With a control pipe, or once there is
// a deadline, each read first waits for input, the pipe or the deadline, so
// that input held open by someone else cannot keep the agent past it.
base::Error CopyInput(logger::Logger* log, agent::StopControl* control, bool* stopped) {
  static char buf[kReadBlock];
  int pipe_size = fcntl(STDIN_FILENO, F_GETPIPE_SZ);
  if (pipe_size > 0 && pipe_size < kPipeRoom) {
    const int grown = fcntl(STDIN_FILENO, F_SETPIPE_SZ, kPipeRoom);
    if (grown > 0) pipe_size = grown;
  }
  const uint64_t pipe_room = pipe_size > 0 ? static_cast<uint64_t>(pipe_size) : 0;
  int64_t cycle_start = MonotonicNanos();
  uint64_t arrived = 0;  // bytes read since cycle_start
  *stopped = false;
  for (;;) {
    if ((control->fd() >= 0 || control->Deadline()) && !AwaitInput(control)) {
      *stopped = true;
      return {};
    }
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (control->fd() < 0 && !control->Deadline()) base::AwaitReadable(STDIN_FILENO);
        continue;
      }
      return base::Error::New("read /dev/stdin: " + ErrnoText(errno));
    }
    if (n == 0) return {};
    const logger::WriteResult w = log->Write(std::string_view(buf, static_cast<size_t>(n)));
    if (w.error) return w.error;
    if (w.count != n) return ErrShortWrite();
    arrived += static_cast<uint64_t>(n);
    if (static_cast<size_t>(n) < sizeof buf) {
      const int64_t now = pipe_room != 0 ? MonotonicNanos() : 0;
      const int64_t pause = ReadPause(arrived, now - cycle_start, pipe_room);
      const timespec wait{0, static_cast<long>(pause)};
      nanosleep(&wait, nullptr);
      cycle_start = now;
      arrived = 0;
    }
  }
}

// Closes the logger; meanwhile the control pipe may still shorten the stop.
void CloseLogger(logger::Logger* log, agent::StopControl* control) {
  log->BeginClose();
  while (control->fd() >= 0 && !log->WaitClosed(std::chrono::milliseconds(50))) {
    pollfd p{control->fd(), POLLIN, 0};
    if (poll(&p, 1, 0) > 0) control->Read();
  }
  log->Close();
}

}  // namespace

int main(int argc, char** argv) {
  // Large buffers (request bodies, the pending list after a burst) get
  // mappings of their own, so freeing one gives its memory back; left to
  // itself glibc raises the threshold after the first such free and keeps
  // later ones in the heap.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // One heap for all threads. glibc gives each thread that allocates an
  // arena of its own, and each keeps its own free memory: here the reading
  // thread allocates next to nothing (its events come from blocks of their
  // own, cwlogs::EventArena), and the uploads and the batching loop do not
  // allocate at the same moments often enough for the lock to matter (small
  // sizes come from the per-thread cache without it).
  mallopt(M_ARENA_MAX, 1);
  // Delivering the lines is the agent's job; its own diagnostics are not.
  // A reader of standard error that goes away (a restarted log collector,
  // `2>&1 | head`) must cost diagnostics only: a write to it then fails
  // with EPIPE, which every writer ignores, instead of ending the agent.
  signal(SIGPIPE, SIG_IGN);
  base::OccupyClosedStandardDescriptors();
  const agent::Flags flags = agent::ParseCommandLineOrExit(argc, argv);
  // Read by the pipeline at every use; never changed after this point.
  static bool debug = false;
  debug = flags.X;

  const std::string instance = HostName();

  const std::string env = Env("QUARLEN_ENV");
  if (env.empty()) agent::Fatal("Missing QUARLEN_ENV environment variable");

  const std::string image = Env("QUARLEN_IMAGE_COORDINATES");
  if (image.empty()) agent::Fatal("Missing QUARLEN_IMAGE_COORDINATES environment variable");

  // The optional settings, each checked before anything is announced or sent.
  logger::Options options;
  if (base::Error err = agent::ReadOptions(Env, &options)) agent::Fatal(err.Text());

  const std::string endpoint = Env("QUARLEN_CLOUDWATCHLOGS_ENDPOINT");
  const std::string level = flags.stderr_stream ? "ERROR" : "INFO";

  // With -X, where credentials were looked for and which were used.
  aws::CredentialTrace credential_trace;
  if (flags.X) credential_trace = [](const std::string& line) { base::DebugLine("C: " + line); };
  // With -X, which region and where it came from.
  aws::CredentialTrace region_trace;
  if (flags.X) region_trace = [](const std::string& line) { base::DebugLine(line); };
  cwlogs::Config config;
  if (base::Error err = cwlogs::NewConfig(endpoint, base::ProcessEnv(), std::move(credential_trace),
                                          std::move(region_trace), &config)) {
    agent::Fatal(err.Text());
  }

  // The group and stream: the defaults, or the templates' names, with the
  // metadata they need asked for now, once.
  agent::LogNames names;
  agent::MetadataAccess metadata;
  metadata.imds_endpoint = config.metadata_endpoint;
  metadata.imds_disabled = config.metadata_disabled;
  if (base::Error err = agent::ResolveLogNames(Env, {image, env, instance}, metadata, &names)) {
    agent::Fatal(err.Text());
  }
  if (flags.X && !names.origins.empty()) base::DebugLine(names.origins);
  if (options.entity) {
    agent::EntityInputs inputs{image.substr(0, image.find(':')), env, instance,
                               config.metadata_endpoint, config.metadata_disabled};
    std::string origin;
    *options.entity = agent::MakeEntity(Env, inputs, &origin);
    if (flags.X) base::DebugLine(origin);
  }
  const std::string& group = names.group;
  const std::string& stream = names.stream;
  // A replica's own stream is new: the stdout agent creates it as it starts
  // rather than learn it from a refused PutLogEvents. The stderr agent of
  // the same replica shares it, and creates it only should it find it
  // missing, so a replica costs one CreateLogStream.
  options.create_stream_at_start = names.stream_per_replica && !flags.stderr_stream;

  std::string banner = "Quarlen CloudWatch Logs Agent ";
  banner.append(kBannerVersion);
  banner.append(" redirecting ").append(level);
  banner.append(" logs for ").append(image);
  banner.append(" to CloudWatch Logs");
  if (!endpoint.empty()) banner.append(" at ").append(net::RedactUserInfo(endpoint));
  banner.append(" (group: ").append(group);
  banner.append(", stream: ").append(stream);
  banner.append(") ...");
  agent::Log(banner);

  std::unique_ptr<logger::Logger> log;
  logger::NewLogger(config, endpoint, group, stream, level, std::chrono::seconds(1), image,
                    instance, &debug, options, &log);

  // The overflow's diagnostics are the entry point's timestamped lines.
  log->SetNotice(agent::Log);

  agent::StopControl control(agent::ControlDescriptor(std::getenv("QUARLEN_CONTROL_FD")),
                             options.stop_timeout, log.get());
  // Start-up is done: its code need not stay resident while lines flow.
  base::ReleaseStartupCode();
  bool stopped = false;
  base::Error err = CopyInput(log.get(), &control, &stopped);
  if (!err) {
    // The input has ended (or is no longer read): a last line without a
    // line feed is still a line.
    err = log->CloseWriter();
  }
  if (err) agent::Log("copy err " + err.Text());
  if (stopped) agent::Log("stop timeout passed: the rest of the input is not read");

  control.Start();
  CloseLogger(log.get(), &control);
  if (options.metrics_interval.count() > 0) agent::Log(logger::TotalsLine(log->Totals()));
  agent::Log("Exiting...");
  _exit(0);
}
