// quarlen-logs-entrypoint: runs an application with its standard output
// through `quarlen-logs-agent` and its standard error through
// `quarlen-logs-agent -stderr`, and loses no line when it is stopped. Made
// for a container's PID 1, in an image that may hold nothing but this
// program, the agent and a CA file:
//
//   ENTRYPOINT ["/usr/bin/quarlen-logs-entrypoint", "/app/shop"]
//
// - Checks every setting the agents read (QUARLEN_ENV,
//   QUARLEN_IMAGE_COORDINATES and the optional ones, with the agent's own
//   reader) before anything starts: a value the agent would refuse at its
//   start would otherwise leave the application writing into pipes nobody
//   reads.
// - The signals a runtime, a supervisor or a person sends (TERM, INT, HUP,
//   QUIT, USR1, USR2, WINCH) go to the application only. The agents start
//   with those that would end them ignored, so that a signal sent to the
//   whole process group (Ctrl-C, a supervisor stopping the group) cannot
//   end them either: they end when the application's output ends, after
//   delivering everything.
// - The application starts with every signal at its default action and none
//   blocked.
// - Each agent's standard error comes through a pipe of its own, and the
//   entrypoint writes it to its own standard error in whole lines, so one
//   agent's long line is never cut by the other's.
// - The stop protocol: each agent reads a control pipe on its descriptor 3
//   (QUARLEN_CONTROL_FD=3 in the agents' environment only). The entrypoint
//   writes "x" to it once the application has exited, and "t" for a SIGTERM
//   that arrives after that (the agent then gives itself 2 s more). The
//   agents' QUARLEN_STOP_TIMEOUT_SECONDS is 25 unless set.
// - An agent that dies (a signal, a status other than 0) while its stream
//   may still bring lines is started again on the same pipe, whose read end
//   the entrypoint keeps, so the application never sees a broken pipe. Past
//   kMaxRestarts within a minute the entrypoint itself writes that stream's
//   lines to its standard error, in the agent's readable form.
// - Waits for the application, then for both agents to deliver and exit;
//   reaps every other child it adopts meanwhile (as PID 1, orphans become
//   its children), so no zombie stays.
// - Exits with the application's status, 128+N when signal N ended it.
//
// Exit statuses of its own: 1 when QUARLEN_ENV or QUARLEN_IMAGE_COORDINATES
// is missing or an optional setting is invalid (the agent's own message),
// 64 for a usage error, 125 when the agent cannot be started, 126 when the
// application cannot be executed, 127 when it is not found. In each case
// but the last two nothing else has run.
//
// One thread, one poll loop: every signal it handles stays blocked and is
// read from a signalfd, so nothing runs in a signal handler.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/settings.hpp"
#include "base/log_line.hpp"
#include "base/quote.hpp"
#include "base/standard_descriptors.hpp"
#include "entrypoint/locate.hpp"
#include "entrypoint/relay.hpp"
#include "entrypoint/spawn.hpp"

namespace entrypoint {
namespace {

constexpr std::string_view kName = "quarlen-logs-entrypoint";
constexpr char kAgent[] = "quarlen-logs-agent";
// Set to true (1, t, T, TRUE, true, True) to start both agents with -X.
constexpr char kDebugVariable[] = "QUARLEN_AGENT_DEBUG";
constexpr std::string_view kUsage = "usage: quarlen-logs-entrypoint [--] COMMAND [ARG]...";

constexpr int kUsageStatus = 64;   // EX_USAGE
constexpr int kAgentStatus = 125;  // as env(1) and timeout(1) fail themselves
constexpr int kNotExecutableStatus = 126;
constexpr int kNotFoundStatus = 127;

// Passed on to the application.
constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGWINCH};
// Those of them whose default action would end an agent: the agents start
// with these ignored.
constexpr int kAgentIgnores[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

// The agents' side of the stop protocol: the descriptor they read it from,
// and their stop timeout when the operator set none, inside the 30 s that
// ECS and Kubernetes wait by default before SIGKILL.
constexpr char kControlFd[] = "QUARLEN_CONTROL_FD=3";
constexpr char kStopTimeout[] = "QUARLEN_STOP_TIMEOUT_SECONDS";
constexpr char kDefaultStopTimeout[] = "25";
constexpr char kApplicationEnded = 'x';
constexpr char kTerminated = 't';

// Restarts of one stream's agent: at most kMaxRestarts within
// kRestartWindowMillis, the n-th of them (from 0) after
// kFirstBackoffMillis * 2^n, at most kLongestBackoffMillis. Meanwhile the
// pipe holds what the application writes.
constexpr size_t kMaxRestarts = 5;
constexpr int64_t kRestartWindowMillis = 60'000;
constexpr int64_t kFirstBackoffMillis = 100;
constexpr int64_t kLongestBackoffMillis = 2'000;
// What a dead agent took with it: its queue (logger's 65,536 lines) and the
// batches it was uploading.
constexpr char kLost[] =
    "the lines it held (up to 65,536 queued and the batches in flight) are lost";

// A message without a time stamp: the usage and start-up refusals, which
// come before anything runs.
void Say(std::string_view message) {
  std::string line(kName);
  line.append(": ").append(message).push_back('\n');
  WriteAll(STDERR_FILENO, line);
}

// The agent's fatal start-up line (agent::Fatal's form) and status.
[[noreturn]] void AgentFatal(std::string_view message) {
  WriteAll(STDERR_FILENO, base::LogLine(std::time(nullptr), message));
  std::exit(1);
}

// The agent's own start-up checks, in its order, with its messages.
void CheckAgentSettings() {
  for (const char* name : {"QUARLEN_ENV", "QUARLEN_IMAGE_COORDINATES"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
      AgentFatal(std::string("Missing ") + name + " environment variable");
    }
  }
  const agent::EnvLookup env = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v != nullptr ? v : "");
  };
  logger::Options unused;
  base::Error err = agent::ReadOptions(env, &unused);
  if (!err) err = agent::CheckAwsSettings(env);
  if (err) AgentFatal(err.Text());
}

// The agent's own spelling of booleans; unset and empty are false.
bool DebugRequested() {
  const char* raw = std::getenv(kDebugVariable);
  const std::string_view v = raw ? raw : "";
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"", "0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  Say("invalid boolean value " + base::Quote(v) + " for " + kDebugVariable);
  std::exit(kUsageStatus);
}

// What is wrong with `arg`, a first argument that starts with '-' (there
// are no options), in the words of the agent's flag parser; empty for a
// request for help.
std::string BadArgument(std::string_view arg) {
  const size_t dashes = arg.size() > 1 && arg[1] == '-' ? 2 : 1;
  std::string_view name = arg.substr(std::min(dashes, arg.size()));
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return "bad flag syntax: " + std::string(arg);
  }
  name = name.substr(0, name.find('=', 1));
  if (name == "h" || name == "help") return "";
  return "flag provided but not defined: -" + std::string(name);
}

std::string FindAgent(const char* argv0) {
  const char* path = std::getenv("PATH");
  // An unset PATH searches where the C library's execvp would.
  std::string found = FindOnPath(kAgent, path != nullptr ? path : "/bin:/usr/bin");
  if (!found.empty()) return found;
  std::string beside = OwnFolder(argv0);
  if (beside.empty()) return "";
  if (beside.back() != '/') beside.push_back('/');
  beside.append(kAgent);
  return IsExecutableFile(beside) ? beside : "";
}

void CloseIfOpen(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Hands over a descriptor: returns it and forgets it.
int Take(int* fd) {
  const int taken = *fd;
  *fd = -1;
  return taken;
}

void SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    CloseIfOpen(&read);
    CloseIfOpen(&write);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return read >= 0; }
};

int64_t MonotonicMillis() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// How a child ended, as a message's predicate: "exited with status 3",
// "was killed by signal 9 (Killed)".
std::string Ending(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    return "was killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
  }
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// True while the pipe whose read end is `fd` may still bring bytes: a
// writer holds it open, or bytes are waiting in it.
bool MayBringMore(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 0) < 0) {
    if (errno != EINTR) return true;
  }
  return (p.revents & POLLHUP) == 0 || (p.revents & POLLIN) != 0;
}

// The agents' environment: the entrypoint's, with the control descriptor
// and a stop timeout. Owns its strings.
class AgentEnvironment {
 public:
  AgentEnvironment() {
    bool timeout_set = false;
    const std::string timeout_prefix = std::string(kStopTimeout) + "=";
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("QUARLEN_CONTROL_FD=")) continue;
      if (entry.starts_with(timeout_prefix)) {
        if (entry.size() == timeout_prefix.size()) continue;  // empty: as unset
        timeout_set = true;
      }
      strings_.emplace_back(entry);
    }
    strings_.emplace_back(kControlFd);
    if (!timeout_set) strings_.push_back(timeout_prefix + kDefaultStopTimeout);
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  char* const* get() const { return pointers_.data(); }

 private:
  std::deque<std::string> strings_;  // stable addresses
  std::vector<char*> pointers_;
};

// One redirected stream of the application and the agent that forwards it.
struct Stream {
  std::string level;  // "INFO" (standard output) or "ERROR" (standard error)
  // The entrypoint's own copy of the pipe's read end, shared with each
  // agent in turn; -1 once the stream is over or given to `fallback`.
  int input = -1;
  pid_t pid = -1;    // the running agent
  int control = -1;  // the write end of its control pipe
  // When the agent was restarted (monotonic), within the last minute.
  std::deque<int64_t> restarts;
  int64_t restart_at = -1;  // a restart waiting for its time
  // Once the agent is given up: the stream's lines, to standard error.
  std::unique_ptr<LineRelay> fallback;
};

// The children, how they ended, and everything that goes to standard error.
class Family {
 public:
  Family(std::string agent, bool debug) : agent_(std::move(agent)), debug_(debug) {
    streams_[0].level = "INFO";
    streams_[1].level = "ERROR";
  }
  ~Family() {
    for (Stream& s : streams_) {
      CloseIfOpen(&s.input);
      CloseIfOpen(&s.control);
    }
  }

  const std::string& agent() const { return agent_; }
  // 0: standard output's stream; 1: standard error's.
  Stream& stream(int i) { return streams_[static_cast<size_t>(i)]; }

  // Starts the agent of `s` on s.input; errno of the failure, or 0.
  int StartAgent(Stream* s) {
    Pipe control, relay;
    if (!control.ok() || !relay.ok()) return errno;
    std::string stderr_flag = "-stderr", debug_flag = "-X";
    std::vector<char*> args{agent_.data()};
    if (s->level == "ERROR") args.push_back(stderr_flag.data());
    if (debug_) args.push_back(debug_flag.data());
    args.push_back(nullptr);
    ChildSetup setup;
    setup.stdin_fd = s->input;
    setup.stderr_fd = relay.write;
    setup.fd3 = control.read;
    setup.ignored = kAgentIgnores;
    setup.envp = env_.get();
    const Spawned spawned = Spawn(args.data(), setup);
    if (spawned.error != 0) return spawned.error;
    s->pid = spawned.pid;
    s->control = Take(&control.write);
    // Never held up by an agent that does not read it.
    SetNonBlocking(s->control);
    const std::string tag = "[" + s->level + "] ";
    relays_.push_back(std::make_unique<LineRelay>(
        Take(&relay.read), debug_ ? LineRelay::Form::kTagged : LineRelay::Form::kAsIs, tag));
    if (app_ended_) Tell(s, kApplicationEnded);
    if (terminated_) Tell(s, kTerminated);
    return 0;
  }

  // Ends the agents started so far at once: nothing was given to them.
  void KillAgents() {
    for (Stream& s : streams_) {
      if (s.pid <= 0) continue;
      kill(s.pid, SIGKILL);
      while (waitpid(s.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      s.pid = -1;
    }
  }

  void SetApplication(pid_t pid) { app_ = pid; }
  // The application has ended, or never ran.
  void ApplicationEnded() {
    app_ = -1;
    app_ended_ = true;
    for (Stream& s : streams_) Tell(&s, kApplicationEnded);
  }
  int ApplicationStatus() const { return app_status_; }

  bool Done() const {
    if (app_ > 0 || !relays_.empty()) return false;
    for (const Stream& s : streams_) {
      if (s.pid > 0 || s.restart_at >= 0 || s.fallback) return false;
    }
    return true;
  }

  // Runs until Done(): signals, the agents' standard error, the given-up
  // streams, restarts.
  void Loop(int signals) {
    std::vector<pollfd> fds;
    std::vector<Stream*> fallback_of;  // by position after the relays
    while (!Done()) {
      fds.assign(1, pollfd{signals, POLLIN, 0});
      for (const auto& r : relays_) fds.push_back({r->fd(), POLLIN, 0});
      fallback_of.clear();
      int timeout = -1;
      const int64_t now = MonotonicMillis();
      for (Stream& s : streams_) {
        if (s.fallback) {
          fds.push_back({s.fallback->fd(), POLLIN, 0});
          fallback_of.push_back(&s);
        }
        if (s.restart_at >= 0) {
          const int wait = static_cast<int>(std::max<int64_t>(0, s.restart_at - now));
          timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
      }
      if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        LogLine(std::string("poll: ") + std::strerror(errno));
        return;
      }
      // The pipes first, in the order of fds, before anything changes the
      // lists.
      size_t at = 1;
      for (auto it = relays_.begin(); it != relays_.end(); ++at) {
        if (fds[at].revents != 0 && !(*it)->Pump()) {
          it = relays_.erase(it);
        } else {
          ++it;
        }
      }
      for (Stream* s : fallback_of) {
        if (fds[at++].revents != 0 && !s->fallback->Pump()) s->fallback.reset();
      }
      if (fds[0].revents != 0) TakeSignals(signals);
      StartDueAgents();
    }
  }

 private:
  void Tell(Stream* s, char what) {
    if (s->control < 0) return;
    ssize_t n;
    do {
      n = write(s->control, &what, 1);
    } while (n < 0 && errno == EINTR);
  }

  void TakeSignals(int signals) {
    signalfd_siginfo info;
    while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      const int sig = static_cast<int>(info.ssi_signo);
      if (sig == SIGCHLD) {
        Reap();
      } else {
        Signal(sig, info.ssi_code);
      }
    }
  }

  void Signal(int sig, int code) {
    if (app_ <= 0) {
      // No application to pass it to. A SIGTERM now is the runtime's stop:
      // the agents shorten their wait.
      if (sig == SIGTERM) {
        terminated_ = true;
        for (Stream& s : streams_) Tell(&s, kTerminated);
      }
      return;
    }
    // The terminal sends the keyboard's signals and size changes to its
    // whole foreground process group; when the application shares that
    // group with the entrypoint it already has this one, and a second copy
    // would read as a second Ctrl-C.
    const bool from_terminal =
        code == SI_KERNEL && (sig == SIGINT || sig == SIGQUIT || sig == SIGWINCH);
    if (from_terminal && getpgid(app_) == getpgrp()) return;
    kill(app_, sig);
  }

  // Collects every child that has ended: the application, an agent, or an
  // orphan adopted as PID 1. Never blocks.
  void Reap() {
    for (;;) {
      int status;
      const pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid < 0 && errno == EINTR) continue;
      if (pid <= 0) return;
      if (pid == app_) {
        app_status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        ApplicationEnded();
      }
      for (Stream& s : streams_) {
        if (s.pid == pid) AgentEnded(&s, pid, status);
      }
    }
  }

  void AgentEnded(Stream* s, pid_t pid, int status) {
    s->pid = -1;
    CloseIfOpen(&s->control);
    // Status 0: its input ended and it delivered, or gave up reading; either
    // way the stream is over for it, and the application gets EPIPE from
    // now on rather than a pipe that fills up.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      CloseIfOpen(&s->input);
      return;
    }
    std::string what =
        "the " + s->level + " agent (pid " + std::to_string(pid) + ") " + Ending(status) + "; ";
    if (!MayBringMore(s->input)) {
      LogLine(what + "its input has ended, so it is not restarted; " + kLost);
      CloseIfOpen(&s->input);
      return;
    }
    if (!ScheduleRestart(s)) {
      LogLine(what + "not restarting it; " + kLost);
      GiveUp(s);
      return;
    }
    LogLine(what + "restarting it; " + kLost);
  }

  // Sets the time of the next restart; false past the limit.
  bool ScheduleRestart(Stream* s) {
    const int64_t now = MonotonicMillis();
    while (!s->restarts.empty() && now - s->restarts.front() >= kRestartWindowMillis) {
      s->restarts.pop_front();
    }
    if (s->restarts.size() >= kMaxRestarts) return false;
    const int64_t backoff =
        std::min(kFirstBackoffMillis << s->restarts.size(), kLongestBackoffMillis);
    s->restart_at = now + backoff;
    return true;
  }

  void GiveUp(Stream* s) {
    LogLine("the " + s->level + " agent was restarted " + std::to_string(kMaxRestarts) +
            " times within a minute and is not restarted again; from now on the application's " +
            (s->level == "INFO" ? "standard output" : "standard error") +
            " goes to this program's standard error, each line in readable form");
    s->fallback = std::make_unique<LineRelay>(Take(&s->input), LineRelay::Form::kReadable);
  }

  void StartDueAgents() {
    const int64_t now = MonotonicMillis();
    for (Stream& s : streams_) {
      if (s.restart_at < 0 || s.restart_at > now) continue;
      s.restart_at = -1;
      s.restarts.push_back(now);
      const int err = StartAgent(&s);
      if (err == 0) continue;
      // A binary removed or replaced meanwhile: tried again like a crash,
      // in case it is being replaced, and given up alike.
      const std::string what = "cannot restart the " + s.level + " agent: cannot run " + agent_ +
                               ": " + std::strerror(err) + "; ";
      if (ScheduleRestart(&s)) {
        LogLine(what + "trying again");
      } else {
        LogLine(what + "giving up");
        GiveUp(&s);
      }
    }
  }

  std::string agent_;  // not const: execve takes char*
  const bool debug_;
  const AgentEnvironment env_;
  std::array<Stream, 2> streams_;
  // Each running or ended agent's standard error, until its end.
  std::vector<std::unique_ptr<LineRelay>> relays_;
  pid_t app_ = -1;
  int app_status_ = 0;
  bool app_ended_ = false;
  bool terminated_ = false;
};

// The signals this program handles: blocked from the start, so that one
// arriving before the application runs waits for it, and read from a
// signalfd.
sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kForwarded) sigaddset(&set, sig);
  sigaddset(&set, SIGCHLD);
  return set;
}

void Nothing(int) {}

// The signalfd of `handled`, or -1.
int TakeSignals(const sigset_t& handled) {
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  // Blocked and never run, but a handler in place: the kernel drops a
  // signal that PID 1 of a namespace leaves at its default action.
  struct sigaction sa {};
  sa.sa_handler = Nothing;
  sigemptyset(&sa.sa_mask);
  for (int sig : kForwarded) sigaction(sig, &sa, nullptr);
  sigaction(SIGCHLD, &sa, nullptr);
  // A write to a closed standard error or to a dead agent's control pipe
  // must not end the entrypoint.
  signal(SIGPIPE, SIG_IGN);
  return signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
}

int Run(int argc, char** argv) {
  int first = 1;
  if (first < argc && std::strcmp(argv[first], "--") == 0) {
    ++first;
  } else if (first < argc && argv[first][0] == '-') {
    const std::string bad = BadArgument(argv[first]);
    std::string text;
    if (!bad.empty()) text.append(kName).append(": ").append(bad).push_back('\n');
    text.append(kName).append(": ").append(kUsage).push_back('\n');
    WriteAll(STDERR_FILENO, text);
    return kUsageStatus;
  }
  if (first >= argc) {
    Say(kUsage);
    return kUsageStatus;
  }
  CheckAgentSettings();
  const bool debug = DebugRequested();

  std::string agent = FindAgent(argv[0]);
  if (agent.empty()) {
    Say(std::string(kAgent) + " is neither on PATH nor beside this program");
    return kAgentStatus;
  }

  base::OccupyClosedStandardDescriptors();
  const int signals = TakeSignals(HandledSignals());
  Pipe out, err;
  if (signals < 0 || !out.ok() || !err.ok()) {
    Say(std::string("cannot start: ") + std::strerror(errno));
    return kAgentStatus;
  }

  Family family(agent, debug);
  family.stream(0).input = Take(&out.read);
  family.stream(1).input = Take(&err.read);
  for (int i = 0; i < 2; ++i) {
    const int error = family.StartAgent(&family.stream(i));
    if (error != 0) {
      Say("cannot run " + agent + ": " + std::strerror(error));
      family.KillAgents();
      return kAgentStatus;
    }
  }

  ChildSetup app_setup;
  app_setup.stdout_fd = out.write;
  app_setup.stderr_fd = err.write;
  app_setup.search_path = true;
  const Spawned app = Spawn(argv + first, app_setup);
  int status = 0;
  if (app.error != 0) {
    // Both to the application's log (as its own failure would be) and to
    // the entrypoint's standard error, which is what the runtime shows.
    const std::string message =
        std::string(kName) + ": cannot run " + argv[first] + ": " + std::strerror(app.error) + "\n";
    WriteAll(STDERR_FILENO, message);
    WriteAll(err.write, message);
    status = app.error == ENOENT ? kNotFoundStatus : kNotExecutableStatus;
  } else {
    family.SetApplication(app.pid);
  }
  // Only the application writes into the pipes now: their ends close when
  // its output ends, and the agents see end of input.
  CloseIfOpen(&out.write);
  CloseIfOpen(&err.write);
  if (app.error != 0) family.ApplicationEnded();

  family.Loop(signals);
  close(signals);
  return app.error != 0 ? status : family.ApplicationStatus();
}

}  // namespace
}  // namespace entrypoint

int main(int argc, char** argv) { return entrypoint::Run(argc, argv); }
