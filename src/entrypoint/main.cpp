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
// - Waits for the application, then for both agents to deliver and exit;
//   reaps every other child it adopts meanwhile (as PID 1, orphans become
//   its children), so no zombie stays.
// - Exits with the application's status, 128+N when signal N ended it.
//
// Exit statuses of its own: 1 when QUARLEN_ENV or QUARLEN_IMAGE_COORDINATES
// is missing or an optional setting is invalid (the agent's own message), 64 for a usage error, 125
// when the agent cannot be started, 126 when the application cannot be executed, 127 when it is not
// found. In each case nothing else has run.
//
// One thread; every signal it handles stays blocked and is taken with
// sigwaitinfo, so nothing runs in a signal handler.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "agent/settings.hpp"
#include "base/log_line.hpp"
#include "base/quote.hpp"
#include "base/standard_descriptors.hpp"
#include "base/stderr.hpp"
#include "entrypoint/locate.hpp"
#include "entrypoint/spawn.hpp"

namespace entrypoint {
namespace {

constexpr std::string_view kName = "quarlen-logs-entrypoint";
constexpr char kAgent[] = "quarlen-logs-agent";
// Set to true (1, t, T, TRUE, true, True) to start both agents with -X.
constexpr char kDebugVariable[] = "QUARLEN_AGENT_DEBUG";

constexpr int kUsageStatus = 64;   // EX_USAGE
constexpr int kAgentStatus = 125;  // as env(1) and timeout(1) fail themselves
constexpr int kNotExecutableStatus = 126;
constexpr int kNotFoundStatus = 127;

// Passed on to the application.
constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGWINCH};
// Those of them whose default action would end an agent: the agents start
// with these ignored.
constexpr int kAgentIgnores[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

void Say(std::string_view message) {
  std::string line(kName);
  line.append(": ").append(message).push_back('\n');
  base::WriteStderr(line);
}

// The agent's fatal start-up line (agent::Fatal's form) and status.
[[noreturn]] void AgentFatal(std::string_view message) {
  base::WriteStderr(base::LogLine(std::time(nullptr), message));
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
  logger::Options unused;
  const base::Error err = agent::ReadOptions(
      [](const std::string& name) {
        const char* v = std::getenv(name.c_str());
        return std::string(v != nullptr ? v : "");
      },
      &unused);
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

// The children and how they ended.
class Family {
 public:
  void AddAgent(pid_t pid) { agents_.push_back(pid); }
  void SetApplication(pid_t pid) { app_ = pid; }

  bool ApplicationRunning() const { return app_ > 0; }
  bool Done() const { return app_ <= 0 && agents_.empty(); }
  // The application's status as the entrypoint's own exit status.
  int ApplicationStatus() const { return app_status_; }

  void Signal(int sig, const siginfo_t& info) const {
    if (app_ <= 0) return;
    // The terminal sends the keyboard's signals and size changes to its
    // whole foreground process group; when the application shares that
    // group with the entrypoint it already has this one, and a second copy
    // would read as a second Ctrl-C.
    const bool from_terminal =
        info.si_code == SI_KERNEL && (sig == SIGINT || sig == SIGQUIT || sig == SIGWINCH);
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
        app_ = -1;
        app_status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
      }
      std::erase(agents_, pid);
    }
  }

 private:
  pid_t app_ = -1;
  int app_status_ = 0;
  std::vector<pid_t> agents_;
};

// The signals this program takes with sigwaitinfo: blocked from the start,
// so that one arriving before the application runs waits for it.
sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kForwarded) sigaddset(&set, sig);
  sigaddset(&set, SIGCHLD);
  return set;
}

void Nothing(int) {}

void TakeSignals(const sigset_t& handled) {
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  // Blocked and never run, but a handler in place: the kernel drops a
  // signal that PID 1 of a namespace leaves at its default action.
  struct sigaction sa {};
  sa.sa_handler = Nothing;
  sigemptyset(&sa.sa_mask);
  for (int sig : kForwarded) sigaction(sig, &sa, nullptr);
  sigaction(SIGCHLD, &sa, nullptr);
  // A message to a closed standard error must not end the entrypoint.
  signal(SIGPIPE, SIG_IGN);
}

int Run(int argc, char** argv) {
  int first = 1;
  if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
  if (first >= argc || (first == 1 && argv[first][0] == '-')) {
    Say("usage: quarlen-logs-entrypoint [--] COMMAND [ARG]...");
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
  const sigset_t handled = HandledSignals();
  TakeSignals(handled);

  Pipe out, err;
  if (!out.ok() || !err.ok()) {
    Say(std::string("cannot make a pipe: ") + std::strerror(errno));
    return kAgentStatus;
  }

  Family family;
  std::vector<pid_t> agents;
  std::string stderr_flag = "-stderr", debug_flag = "-X";
  for (int i = 0; i < 2; ++i) {
    std::vector<char*> args{agent.data()};
    if (i == 1) args.push_back(stderr_flag.data());
    if (debug) args.push_back(debug_flag.data());
    args.push_back(nullptr);
    ChildSetup setup;
    setup.stdin_fd = i == 0 ? out.read : err.read;
    setup.ignored = kAgentIgnores;
    const Spawned s = Spawn(args.data(), setup);
    if (s.error != 0) {
      Say("cannot run " + agent + ": " + std::strerror(s.error));
      // An agent already running has had no input: it holds nothing.
      for (pid_t pid : agents) {
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
      return kAgentStatus;
    }
    agents.push_back(s.pid);
    family.AddAgent(s.pid);
  }
  // Each agent holds only its own pipe's read end.
  CloseIfOpen(&out.read);
  CloseIfOpen(&err.read);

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
    base::WriteStderr(message);
    ssize_t n;
    do {
      n = write(err.write, message.data(), message.size());
    } while (n < 0 && errno == EINTR);
    status = app.error == ENOENT ? kNotFoundStatus : kNotExecutableStatus;
  } else {
    family.SetApplication(app.pid);
  }
  // Only the application writes into the pipes now: their ends close when
  // its output ends, and the agents see end of input.
  CloseIfOpen(&out.write);
  CloseIfOpen(&err.write);

  while (!family.Done()) {
    siginfo_t info;
    const int sig = sigwaitinfo(&handled, &info);
    if (sig < 0) continue;  // EINTR
    if (sig == SIGCHLD) {
      family.Reap();
    } else {
      family.Signal(sig, info);
    }
  }
  return app.error != 0 ? status : family.ApplicationStatus();
}

}  // namespace
}  // namespace entrypoint

int main(int argc, char** argv) { return entrypoint::Run(argc, argv); }
