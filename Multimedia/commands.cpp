#include "Multimedia/commands.h"

#include "Base/base.h"
#include "Base/fd.h"
#include "Base/logging.h"
#include "Base/orders.h"
#include "Base/process.h"
#include "Base/valuetext.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>

extern char **environ;

struct MmChild {
  MmChild *next, *previous;
  MmChildSpec spec;
  MmChildState state;
  pid_t pid; // 0 once reaped (or never started)
  std::string readPath, writePath, secondPath, logPath;
  int readFd, writeFd, secondFd;
  int logFd;       // the proxy's end of the log file
  int errorPipe;   // the read end of the child's error output
  size_t logged;   // bytes copied to the log
  Order *errorOrder, *timeOrder;
  uint64_t startedMs, nextWaitMs;
  bool terminated; // the proxy sent a signal: its end is no failure
  bool killed;
  uint64_t killAtMs;
  bool forgotten;
  std::string error;
};

namespace {

MmChild *children;
const char *(*childDirectory)() = nullptr;
uint64_t startLimitMs = 13100;
uint64_t graceMs = 2000;
uint64_t killMs = 2000;

// The handlers only record and wake the order loop.
volatile sig_atomic_t childSignalled, pipeSignalled;
int wakePipe[2] = {-1, -1};
Order *wakeOrder;
bool handlersInstalled;

void wake() {
  int saved = errno;
  char byte = 0;
  ssize_t ignored = write(wakePipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

void onMmChildExit(int) {
  childSignalled = 1;
  wake();
}

void onMmBrokenPipe(int) {
  pipeSignalled = 1;
  wake();
}

void closeFd(int &fd) {
  if (fd >= 0)
    close(fd);
  fd = -1;
}

void removeFile(std::string &path) {
  if (!path.empty())
    unlink(path.c_str());
  path.clear();
}

// A fresh name in the directory: the maker creates the file exclusively and
// says EEXIST when the name is taken.
template <typename Make> Error makeUnique(const char *prefix, std::string &path, Make make) {
  const char *dir = childDirectory ? childDirectory() : nullptr;
  if (!dir || !*dir)
    dir = "/tmp";
  static uint32_t counter;
  for (int attempt = 0; attempt < 100; ++attempt) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    char name[64];
    snprintf(name, sizeof name, "%s%d_%x%lx", prefix, static_cast<int>(getpid()), ++counter,
             static_cast<unsigned long>(t.tv_nsec) & 0xffff);
    path = std::string(dir) + (dir[strlen(dir) - 1] == '/' ? "" : "/") + name;
    if (make(path.c_str()) == 0)
      return nullptr;
    if (errno != EEXIST) {
      int e = errno;
      path.clear();
      return describeErrno(e);
    }
  }
  path.clear();
  return describeErrno(EEXIST);
}

Error makePipe(const char *prefix, std::string &path) {
  return makeUnique(prefix, path, [](const char *p) {
    if (mkfifo(p, 0600) != 0)
      return -1;
    return chmod(p, 0600);
  });
}

void installHandlers() {
  if (wakePipe[0] < 0 && pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) != 0)
    wakePipe[0] = wakePipe[1] = -1;
  if (!handlersInstalled) {
    useSignalHandler(onMmBrokenPipe, SIGPIPE);
    useSignalHandler(onMmChildExit, SIGCHLD);
    handlersInstalled = true;
  }
}

void removeHandlersWhenIdle() {
  if (!handlersInstalled || children)
    return;
  unuseSignalHandler(onMmChildExit, SIGCHLD);
  unuseSignalHandler(onMmBrokenPipe, SIGPIPE);
  handlersInstalled = false;
}

// Copies what the child wrote to its error output into the log, up to the
// limit; the rest is read and dropped so that the child never blocks on it.
void copyErrorOutput(MmChild *c) {
  char buffer[4096];
  for (;;) {
    ssize_t n = c->errorPipe >= 0 ? read(c->errorPipe, buffer, sizeof buffer) : 0;
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno == EAGAIN)
      return;
    if (n <= 0) {
      cancelOrder(c->errorOrder);
      c->errorOrder = nullptr;
      closeFd(c->errorPipe);
      return;
    }
    size_t keep = std::min(static_cast<size_t>(n), mmChildLogMax - c->logged);
    if (keep && c->logFd >= 0 && write(c->logFd, buffer, keep) == static_cast<ssize_t>(keep))
      c->logged += keep;
  }
}

Word onErrorOutput(Word data) {
  copyErrorOutput(fromWord<MmChild>(data));
  return 0;
}

// The error of a child that ended with the code, with its logged output.
std::string exitError(MmChild *c, int code) {
  FILE *log = nullptr;
  if (!c->logPath.empty()) {
    int fd = open(c->logPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && !(log = fdopen(fd, "r")))
      close(fd);
  }
  if (!log)
    return newError("Multimedia '%s' exited with code %d", c->spec.description.c_str(), code);
  std::string text = getShellCommandError(c->spec.description.c_str(), code, log);
  fclose(log);
  return text;
}

void finish(MmChild *c) {
  cancelOrder(c->timeOrder);
  c->timeOrder = nullptr;
  copyErrorOutput(c);
  cancelOrder(c->errorOrder);
  c->errorOrder = nullptr;
  closeFd(c->errorPipe);
  closeFd(c->readFd);
  closeFd(c->writeFd);
  closeFd(c->secondFd);
  closeFd(c->logFd);
  removeFile(c->readPath);
  removeFile(c->writePath);
  removeFile(c->secondPath);
  removeFile(c->logPath);
  c->state = MmChildState::finished;
  if (c->forgotten) {
    List<MmChild>::unlink(children, c);
    delete c;
  }
  removeHandlersWhenIdle();
}

void fail(MmChild *c, std::string text);

// Reaps every ended child of a command; its id is forgotten at once.
void reapChildren() {
  for (MmChild *c = children, *next; c; c = next) {
    next = c->next;
    int code = 0, signalNumber = 0;
    if (!c->pid || !hasChildProcessExited(c->pid, &code, &signalNumber))
      continue;
    c->pid = 0;
    copyErrorOutput(c);
    bool failed = c->state == MmChildState::starting || (code != 0 && !c->terminated);
    if (failed && c->error.empty()) {
      c->error = exitError(c, code);
      logStep("MULTIMEDIA: %s", c->error.c_str());
    }
    if (c->state == MmChildState::running || c->state == MmChildState::starting) {
      // Ended by itself: its pipes stay until its user stops it.
      cancelOrder(c->timeOrder);
      c->timeOrder = nullptr;
      c->state = MmChildState::running;
      continue;
    }
    finish(c);
  }
}

Word onWake(Word) {
  char buffer[64];
  while (read(wakePipe[0], buffer, sizeof buffer) > 0) {
  }
  if (childSignalled) {
    childSignalled = 0;
    reapChildren();
  }
  if (pipeSignalled) {
    pipeSignalled = 0;
    for (MmChild *c = children; c; c = c->next)
      if (c->spec.writes && c->pid && c->state == MmChildState::running) {
        logStep("MULTIMEDIA: Broken pipe in %s stream", c->spec.description.c_str());
        break;
      }
  }
  return 0;
}

bool isKnown(const MmChild *c) {
  for (const MmChild *d = children; d; d = d->next)
    if (d == c)
      return true;
  return false;
}

// After SIGTERM the child is looked for now and then too, beside SIGCHLD's
// wake-up, so that its end is seen even when that wake-up was lost; past
// the kill wait it gets SIGKILL.
constexpr uint64_t reapCheckMs = 20;

Word onReapCheck(Word data) {
  MmChild *c = fromWord<MmChild>(data);
  c->timeOrder = nullptr;
  reapChildren(); // may free c once it is forgotten and finished
  if (!isKnown(c) || !c->pid || c->state != MmChildState::stopping)
    return 0;
  if (!c->killed && getMonotonicMilliseconds() >= c->killAtMs) {
    logStep("MULTIMEDIA: %s ignored SIGTERM: killed", c->spec.description.c_str());
    kill(c->pid, SIGKILL);
    c->killed = true;
  }
  c->timeOrder = newOrderWhenTimeout(reapCheckMs, onReapCheck, data);
  return 0;
}

Word onGraceTime(Word data) {
  MmChild *c = fromWord<MmChild>(data);
  c->timeOrder = nullptr;
  reapChildren();
  if (!isKnown(c) || c->state != MmChildState::stopping || !c->pid)
    return 0;
  // Its id is still ours: an ended child stays a zombie until reaped.
  c->terminated = true;
  kill(c->pid, SIGTERM);
  c->killAtMs = getMonotonicMilliseconds() + killMs;
  c->timeOrder = newOrderWhenTimeout(reapCheckMs, onReapCheck, data);
  return 0;
}

void beginStop(MmChild *c, uint64_t grace) {
  cancelOrder(c->timeOrder);
  c->timeOrder = nullptr;
  // The end of its input lets the command finish its work by itself.
  closeFd(c->writeFd);
  closeFd(c->secondFd);
  closeFd(c->readFd);
  c->state = MmChildState::stopping;
  if (!c->pid) {
    finish(c);
    return;
  }
  c->timeOrder = newOrderWhenTimeout(grace, onGraceTime, toWord(c));
}

void fail(MmChild *c, std::string text) {
  if (c->error.empty()) {
    c->error = std::move(text);
    logStep("MULTIMEDIA: %s", c->error.c_str());
  }
  beginStop(c, 0);
}

// One pass of the start: the pipes the child must open, tried without
// waiting; the next pass comes after twice the pause, until the limit.
Word onStartPass(Word data) {
  MmChild *c = fromWord<MmChild>(data);
  c->timeOrder = nullptr;
  reapChildren();
  if (c->state != MmChildState::starting)
    return 0;
  if (!c->error.empty()) {
    beginStop(c, 0);
    return 0;
  }
  int lastErrno = 0;
  auto tryOpen = [&](const std::string &path, int &fd) {
    if (fd >= 0)
      return true;
    fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
      return true;
    lastErrno = errno;
    if (errno == ENXIO || errno == EINTR)
      return false;
    fail(c, newError("Can't open shell cmd pipe '%s': %s", path.c_str(), describeErrno(errno)));
    return false;
  };
  bool open = true;
  if (c->spec.writes)
    open = tryOpen(c->writePath, c->writeFd) && open;
  if (c->state == MmChildState::starting && c->spec.secondPipe)
    open = tryOpen(c->secondPath, c->secondFd) && open;
  if (c->state != MmChildState::starting)
    return 0;
  if (open) {
    c->state = MmChildState::running;
    return 0;
  }
  uint64_t spent = getMonotonicMilliseconds() - c->startedMs;
  if (spent >= startLimitMs) {
    fail(c, newError("Timeout reached when executing: %s (%s)", c->spec.command.c_str(),
                       describeErrno(lastErrno)));
    return 0;
  }
  uint64_t wait = std::min({c->nextWaitMs, startLimitMs - spent, uint64_t{500}});
  c->nextWaitMs *= 2;
  c->timeOrder = newOrderWhenTimeout(wait, onStartPass, data);
  return 0;
}

// Everything the child needs, made before fork.
struct Launch {
  std::vector<std::string> environment;
  std::vector<char *> envp;
  std::vector<size_t> pidSlots; // entries whose value the child fills in
  std::string shellText;
  char *argv[4];
  const char *readPath = nullptr, *writePath = nullptr;
  int errorFd = -1;
};

void putEnv(std::vector<std::string> &env, const std::string &name, const std::string &value) {
  for (std::string &entry : env)
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      entry = name + "=" + value;
      return;
    }
  env.push_back(name + "=" + value);
}

void say(const char *text) {
  ssize_t ignored = write(2, text, strlen(text));
  (void)ignored;
}

// In the child: async-signal-safe calls only.
[[noreturn]] void runChild(Launch &launch) {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP)
      sigaction(sig, &byDefault, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  dup2(launch.errorFd, 2);
  auto reopen = [](const char *path, int flags, int onto) {
    int fd = open(path, flags);
    if (fd < 0 || dup2(fd, onto) < 0) {
      say("freopen(");
      say(path);
      say(") failed\n");
      _exit(1);
    }
    if (fd != onto)
      close(fd);
  };
  if (launch.readPath)
    reopen(launch.readPath, O_WRONLY, 1);
  if (launch.writePath)
    reopen(launch.writePath, O_RDONLY, 0);
  close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
  char digits[24];
  int n = 0;
  for (pid_t p = getpid(); p > 0 && n < 23; p /= 10)
    digits[n++] = static_cast<char>('0' + p % 10);
  for (size_t slot : launch.pidSlots) {
    char *value = strchr(launch.envp[slot], '=') + 1;
    for (int i = 0; i < n; ++i)
      value[i] = digits[n - 1 - i];
    value[n] = 0;
  }
  execve("/bin/sh", launch.argv, launch.envp.data());
  say("execve(/bin/sh) failed\n");
  _exit(127);
}

} // namespace

void mmSetChildDirectory(const char *(*directory)()) { childDirectory = directory; }

void mmSetChildLimits(uint64_t startMs, uint64_t grace, uint64_t kill) {
  startLimitMs = startMs;
  graceMs = grace;
  killMs = kill;
}

Error mmStartChild(const MmChildSpec &spec, MmChild **out) {
  *out = nullptr;
  MmChild *c = new MmChild{};
  c->spec = spec;
  c->state = MmChildState::starting;
  c->readFd = c->writeFd = c->secondFd = c->logFd = c->errorPipe = -1;
  auto undo = [&](std::string text) {
    finish(c);
    delete c;
    return newError("%s", text.c_str());
  };
  if (spec.reads) {
    if (Error e = makePipe("mmR", c->readPath))
      return undo(newError("Can't create pipe for stdout: %s", e));
    // Open before the child, so that its open for writing does not wait.
    c->readFd = open(c->readPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (c->readFd < 0)
      return undo(newError("Can't open shell cmd pipe '%s': %s", c->readPath.c_str(), describeErrno(errno)));
  }
  if (spec.writes) {
    if (Error e = makePipe("mmW1", c->writePath))
      return undo(newError("Can't create write pipe 1: %s", e));
    if (spec.secondPipe)
      if (Error e = makePipe("mmW2", c->secondPath))
        return undo(newError("Can't create write pipe 2: %s", e));
  }
  int logFd = -1;
  if (Error e = makeUnique("mmL", c->logPath, [&logFd](const char *p) {
        logFd = open(p, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        return logFd < 0 ? -1 : 0;
      }))
    return undo(newError("Can't create the log of %s: %s", spec.description.c_str(), e));
  c->logFd = logFd;
  int errorEnds[2];
  if (pipe2(errorEnds, O_CLOEXEC) != 0)
    return undo(newError("Can't create the error pipe of %s: %s", spec.description.c_str(),
                           describeErrno(errno)));
  c->errorPipe = errorEnds[0];
  setFdNonBlocking(c->errorPipe);

  Launch launch;
  for (char **e = environ; e && *e; ++e)
    launch.environment.emplace_back(*e);
  const std::string pidRoom(20, ' ');
  if (spec.reads) {
    putEnv(launch.environment, "VLNreadPipe", c->readPath);
    putEnv(launch.environment, "VLNreadPid", pidRoom);
  }
  if (spec.writes) {
    putEnv(launch.environment, "VLNwritePipe", c->writePath);
    putEnv(launch.environment, "VLNwritePipe2", c->secondPath);
    putEnv(launch.environment, "VLNwritePid", pidRoom);
  }
  for (const auto &[name, value] : spec.environment)
    if (!name.empty() && name.find('=') == std::string::npos)
      putEnv(launch.environment, name, value);
  for (std::string &entry : launch.environment) {
    launch.envp.push_back(entry.data());
    if (entry.compare(0, 11, "VLNreadPid=") == 0 || entry.compare(0, 12, "VLNwritePid=") == 0)
      if (entry.find_first_not_of(' ', entry.find('=') + 1) == std::string::npos)
        launch.pidSlots.push_back(launch.envp.size() - 1);
  }
  launch.envp.push_back(nullptr);
  launch.shellText = "exec " + spec.command;
  static char shellName[] = "sh", option[] = "-c";
  launch.argv[0] = shellName;
  launch.argv[1] = option;
  launch.argv[2] = launch.shellText.data();
  launch.argv[3] = nullptr;
  launch.readPath = spec.reads ? c->readPath.c_str() : nullptr;
  launch.writePath = spec.writes ? c->writePath.c_str() : nullptr;
  launch.errorFd = errorEnds[1];

  installHandlers();
  if (!wakeOrder && wakePipe[0] >= 0)
    wakeOrder = newOrderWhenReadable(wakePipe[0], onWake, 0);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0)
    runChild(launch);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(errorEnds[1]);
  if (pid < 0) {
    Error e = undo("Out of processes");
    removeHandlersWhenIdle();
    return e;
  }
  c->pid = pid;
  c->startedMs = getMonotonicMilliseconds();
  c->nextWaitMs = 1;
  List<MmChild>::append(children, c);
  c->errorOrder = newOrderWhenReadable(c->errorPipe, onErrorOutput, toWord(c));
  if (spec.writes)
    c->timeOrder = newOrderWhenTimeout(0, onStartPass, toWord(c));
  else
    c->state = MmChildState::running;
  *out = c;
  return nullptr;
}

MmChildState mmGetChildState(const MmChild *child) { return child->state; }

const char *mmGetChildError(const MmChild *child) {
  return child->error.empty() ? nullptr : newError("%s", child->error.c_str());
}

int mmGetChildReadFd(const MmChild *child) { return child->readFd; }

int mmGetChildWriteFd(const MmChild *child, bool second) { return second ? child->secondFd : child->writeFd; }

void mmStopChild(MmChild *child) {
  if (child->state == MmChildState::finished || child->state == MmChildState::stopping)
    return;
  beginStop(child, graceMs);
}

void mmForgetChild(MmChild *child) {
  if (!child)
    return;
  child->forgotten = true;
  if (child->state == MmChildState::finished) {
    List<MmChild>::unlink(children, child);
    delete child;
    removeHandlersWhenIdle();
  } else if (child->state != MmChildState::stopping) {
    beginStop(child, graceMs);
  }
}

bool mmHasUnfinishedChildren() {
  for (MmChild *c = children; c; c = c->next)
    if (c->state != MmChildState::finished)
      return true;
  return false;
}
