#include "Base/process.h"

#include "Base/logging.h"
#include "Base/valuetext.h"

#include <fcntl.h>
#include <malloc.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

extern char **environ;

namespace {

// ---------------------------------------------------------------------------
// Starting children
//
// Everything a child needs (argument vector, the program paths to try, the
// environment, the descriptors it gets) is made before fork: between fork
// and exec the child may only make async-signal-safe calls, because another
// thread of the parent may have held the heap or a log lock at fork time.

struct Launch {
  std::vector<std::string> candidates; // program paths, tried in turn
  std::vector<char *> argv;            // null-terminated
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1; // -1: keep the parent's
  ChildSetupFunction setup = nullptr;
  Word setupData = 0;
  pid_t parent = 0; // the child is told when this process ends; 0: not
};

// Paths to try for a program name, in the order execvp would try them.
std::vector<std::string> programCandidates(const char *program) {
  std::vector<std::string> paths;
  if (strchr(program, '/')) {
    paths.emplace_back(program);
    return paths;
  }
  const char *path = getenv("PATH");
  if (!path)
    path = "/bin:/usr/bin";
  for (const char *p = path;; ++p) {
    const char *end = strchrnul(p, ':');
    std::string dir(p, static_cast<size_t>(end - p));
    paths.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
    if (!*end)
      break;
    p = end;
  }
  return paths;
}

void resetSignalsInChild() {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP)
      sigaction(sig, &byDefault, nullptr); // the threads library's own refuse, harmlessly
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void runChild(const Launch &launch, int reportFd) {
  // The parent may have ended before the request took effect: the child
  // would never be told, so it ends at once.
  if (launch.parent &&
      (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != launch.parent))
    _exit(1);
  resetSignalsInChild();
  if (launch.stdinFd >= 0)
    dup2(launch.stdinFd, 0);
  if (launch.stdoutFd >= 0)
    dup2(launch.stdoutFd, 1);
  if (launch.stderrFd >= 0)
    dup2(launch.stderrFd, 2);
  // The proxy's listening and client sockets must not live on in a child
  // (a local X server would keep them open after the proxy is gone).
  close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
  if (launch.setup)
    launch.setup(launch.setupData);
  int failure = ENOENT;
  for (const std::string &path : launch.candidates) {
    execve(path.c_str(), launch.argv.data(), environ);
    if (errno == EACCES)
      failure = EACCES; // found but not executable: remembered, the search goes on
    else if (errno != ENOENT && errno != ENOTDIR) {
      failure = errno;
      break;
    }
  }
  ssize_t ignored = write(reportFd, &failure, sizeof failure);
  (void)ignored;
  // As a shell does: 127 when the program is missing, 126 when it cannot run.
  _exit(failure == ENOENT ? 127 : 126);
}

// Forks and executes; 0 with *failure set to the errno when fork, or the
// exec in the child, failed (the child is then reaped).
pid_t spawn(const Launch &launch, int *failure) {
  *failure = 0;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *failure = errno;
    return 0;
  }
  // No handler of the parent may run in the child before it resets them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    runChild(launch, report[1]);
  }
  int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    *failure = forkError;
    return 0;
  }
  // The report pipe closes on a successful exec without a word.
  int childError = 0;
  ssize_t n;
  do
    n = read(report[0], &childError, sizeof childError);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childError)) {
    *failure = childError;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return 0;
  }
  return pid;
}

timespec monotonicNow() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

long long millisecondsSince(const timespec &start) {
  timespec now = monotonicNow();
  return (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
}

int exitCodeOf(int status, int *signalNumber) {
  if (signalNumber)
    *signalNumber = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return 1;
}

// A blocking wait; a pid that is no child of ours (any longer) counts as waited for.
Error waitForChild(pid_t pid, int *exitCode) {
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid) {
      if (exitCode)
        *exitCode = exitCodeOf(status, nullptr);
      return nullptr;
    }
    if (errno == EINTR)
      continue;
    if (errno == ECHILD)
      return nullptr;
    return newError("waitpid(%d) failed: %s", static_cast<int>(pid), describeErrno(errno));
  }
}

// Waits up to `ms` for the child; true when it has been reaped or is not
// (any longer) a child of ours.
bool awaitChildWithin(pid_t pid, unsigned ms, int *exitCode) {
  timespec start = monotonicNow();
  long pause = 1;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (exitCode)
        *exitCode = exitCodeOf(status, nullptr);
      return true;
    }
    if (r < 0 && errno != EINTR) {
      if (exitCode)
        *exitCode = 1;
      return true;
    }
    if (millisecondsSince(start) >= ms)
      return false;
    timespec nap{0, pause * 1000000};
    nanosleep(&nap, nullptr);
    pause = std::min(pause * 2, 50L);
  }
}

// SIGKILL after the deadline, then an unbounded wait (SIGKILL cannot be held off).
Error reapChild(pid_t pid, int *exitCode) {
  if (awaitChildWithin(pid, childStopDeadlineMs, exitCode))
    return nullptr;
  kill(pid, SIGKILL);
  return waitForChild(pid, exitCode);
}

// ---------------------------------------------------------------------------
// The shell

const char *const shellPath = "/bin/sh";

// "exec <command>" into text; false when it does not fit.
bool makeShellText(const char *command, char *text) {
  int n = snprintf(text, shellCommandSize, "exec %s", command);
  return n >= 0 && static_cast<size_t>(n) < shellCommandSize;
}

// ---------------------------------------------------------------------------
// Pipes

struct PipeEntry {
  FILE *stream;
  pid_t child;
};

std::vector<PipeEntry> pipes;

// ---------------------------------------------------------------------------
// Signal-handler stacks

struct SignalStack {
  SignalFunction base;
  SignalFunction handlers[signalStackDepth];
  int count;
};

SignalStack stacks[NSIG];

// No SA_RESTART: a signal is meant to end a blocked call (the alarm's purpose).
SignalFunction install(int signal, SignalFunction handler) {
  struct sigaction action {}, old{};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  if (sigaction(signal, &action, &old) != 0)
    return SIG_ERR;
  return old.sa_handler;
}

// ---------------------------------------------------------------------------
// The alarm and the handshake

struct ProcessAlarm {
  uint32_t count;
  volatile sig_atomic_t fired;
  struct sigaction previousAction;
  itimerval previousTimer;
};

ProcessAlarm processAlarm;

volatile sig_atomic_t handshakeWaiting;

void onHandshakeSignal(int) { handshakeWaiting = 0; }

// ---------------------------------------------------------------------------
// Users

struct UserEntry {
  passwd entry;
  std::vector<char> storage;
  bool found = false;
};

void lookUpUser(UserEntry &user, const char *name, uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  user.storage.resize(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    passwd *result = nullptr;
    int e = name ? getpwnam_r(name, &user.entry, user.storage.data(), user.storage.size(), &result)
                 : getpwuid_r(uid, &user.entry, user.storage.data(), user.storage.size(), &result);
    if (e == ERANGE && user.storage.size() < (1u << 20)) {
      user.storage.resize(user.storage.size() * 2);
      continue;
    }
    user.found = e == 0 && result;
    return;
  }
}

bool lookUpGroup(const char *name, gid_t *gid) {
  long size = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> storage(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    group entry, *result = nullptr;
    int e = getgrnam_r(name, &entry, storage.data(), storage.size(), &result);
    if (e == ERANGE && storage.size() < (1u << 20)) {
      storage.resize(storage.size() * 2);
      continue;
    }
    if (e != 0 || !result)
      return false;
    *gid = entry.gr_gid;
    return true;
  }
}

// A text of digits only, fitting into an id.
bool parseId(const char *text, unsigned *id) {
  if (!*text)
    return false;
  unsigned long long v = 0;
  for (const char *p = text; *p; ++p) {
    if (*p < '0' || *p > '9')
      return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
    if (v > 0xfffffffeu) // (uid_t) -1 means "no change" to the platform
      return false;
  }
  *id = static_cast<unsigned>(v);
  return true;
}

} // namespace

// ===========================================================================
// Children and the shell

namespace {

pid_t startLaunch(int argc, const char *const *argv, bool dependent) {
  if (argc <= 0 || !argv || !argv[0])
    return 0;
  Launch launch;
  if (dependent)
    launch.parent = getpid();
  launch.candidates = programCandidates(argv[0]);
  for (int i = 0; i < argc && argv[i]; ++i)
    launch.argv.push_back(const_cast<char *>(argv[i]));
  launch.argv.push_back(nullptr);
  int failure;
  pid_t pid = spawn(launch, &failure);
  if (pid)
    return pid;
  if (failure == EAGAIN || failure == ENOMEM || failure == EMFILE || failure == ENFILE)
    logProblem(newError("Out of processes"));
  else
    logWarning("Can't execute '%s': %s", argv[0], describeErrno(failure));
  return 0;
}

} // namespace

pid_t startProcess(int argc, const char *const *argv) { return startLaunch(argc, argv, false); }

pid_t startDependentProcess(int argc, const char *const *argv) {
  return startLaunch(argc, argv, true);
}

Error stopProcess(pid_t pid) {
  if (pid <= 0)
    return nullptr;
  // A process id that is no child of ours (any longer) may belong to
  // someone else by now: it is not signalled.
  int status;
  pid_t r;
  while ((r = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == pid || (r < 0 && errno == ECHILD))
    return nullptr;
  kill(pid, SIGTERM);
  return reapChild(pid, nullptr);
}

int hasChildProcessExited(pid_t pid, int *exitCode, int *signalNumber) {
  int status = 0;
  pid_t r;
  while ((r = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (signalNumber)
    *signalNumber = 0;
  if (r == 0)
    return 0;
  if (r < 0) {
    if (exitCode)
      *exitCode = 1;
    return 1;
  }
  int code = exitCodeOf(status, signalNumber);
  if (exitCode)
    *exitCode = code;
  return 1;
}

Error awaitChildProcessExit(pid_t pid) { return waitForChild(pid, nullptr); }

int sendProcessSignal(int signal, pid_t pid) { return kill(pid, signal); }

Error execShellCommand(const char *command) {
  static char text[shellCommandSize];
  // A cut command would run something else than asked for.
  if (!makeShellText(command, text))
    return newError("execl(%s) failed: %s", shellPath, describeErrno(E2BIG));
  execl(shellPath, "shell", "-c", text, static_cast<char *>(nullptr));
  return newError("execl(%s) failed: %s", shellPath, describeErrno(errno));
}

Error getShellCommandError(const char *command, int exitCode, FILE *output) {
  static char collected[shellErrorKept + 1];
  size_t used = 0;
  if (output) {
    char line[1024];
    // Read to the end, so that the command never blocks on a full pipe.
    while (fgets(line, sizeof line, output)) {
      for (char *p = line; *p; ++p) {
        if (used == shellErrorKept)
          break;
        collected[used++] = *p == '\n' ? ' ' : *p;
      }
    }
  }
  collected[used] = 0;
  const char *hint = exitCode == 126   ? " - command invoked is not executable"
                     : exitCode == 127 ? " - make sure the external program is installed"
                     : exitCode == 130 ? " - terminated by Control-C"
                                       : "";
  return newError("%s exited with code %d: %.*s%s", command, exitCode,
                   static_cast<int>(std::min(used, shellErrorShown)), collected, hint);
}

FILE *openPipe(const char *command, const char *mode, ChildSetupFunction setup, Word data) {
  bool reading = strcmp(mode, "r") == 0;
  if (!reading && strcmp(mode, "w") != 0)
    return nullptr;
  static char text[shellCommandSize];
  if (!makeShellText(command, text))
    return nullptr;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0)
    return nullptr;
  // The streams the child does not use lead nowhere instead of being closed,
  // so that no file the command opens takes their numbers.
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) {
    close(ends[0]);
    close(ends[1]);
    return nullptr;
  }
  Launch launch;
  launch.candidates.emplace_back(shellPath);
  static char shellName[] = "shell", option[] = "-c";
  launch.argv = {shellName, option, text, nullptr};
  launch.stdinFd = reading ? null : ends[0];
  launch.stdoutFd = reading ? ends[1] : null;
  launch.stderrFd = null;
  launch.setup = setup;
  launch.setupData = data;
  int failure;
  pid_t pid = spawn(launch, &failure);
  close(null);
  close(reading ? ends[1] : ends[0]);
  int mine = reading ? ends[0] : ends[1];
  if (!pid) {
    close(mine);
    return nullptr;
  }
  FILE *stream = fdopen(mine, reading ? "r" : "w");
  if (!stream) {
    close(mine);
    kill(pid, SIGKILL);
    awaitChildProcessExit(pid);
    return nullptr;
  }
  pipes.push_back({stream, pid});
  return stream;
}

void killPipe(FILE *stream) {
  for (const PipeEntry &entry : pipes)
    if (entry.stream == stream)
      kill(entry.child, SIGKILL);
}

int closePipe(FILE *stream, int *exitCode) {
  auto it = std::find_if(pipes.begin(), pipes.end(),
                         [stream](const PipeEntry &e) { return e.stream == stream; });
  if (it == pipes.end())
    return -1;
  pid_t child = it->child;
  pipes.erase(it);
  if (pipes.empty())
    pipes.shrink_to_fit();
  fclose(stream);
  if (Error e = reapChild(child, exitCode))
    logProblem(e);
  return 1;
}

// ===========================================================================
// Signals

SignalFunction useSignalHandler(SignalFunction handler, int signal) {
  if (signal <= 0 || signal >= NSIG)
    return SIG_ERR;
  SignalStack &s = stacks[signal];
  // A handler that could not be remembered could never be given back.
  if (s.count >= signalStackDepth) {
    logProblem(newError("Too many handlers for signal %d", signal));
    return SIG_ERR;
  }
  SignalFunction before = install(signal, handler);
  if (before == SIG_ERR)
    return SIG_ERR;
  if (s.count == 0)
    s.base = before;
  s.handlers[s.count++] = handler;
  return before;
}

void unuseSignalHandler(SignalFunction handler, int signal) {
  if (signal <= 0 || signal >= NSIG)
    return;
  SignalStack &s = stacks[signal];
  for (int i = s.count - 1; i >= 0; --i) {
    if (s.handlers[i] != handler)
      continue;
    bool top = i == s.count - 1;
    for (int j = i; j < s.count - 1; ++j)
      s.handlers[j] = s.handlers[j + 1];
    --s.count;
    if (s.count == 0)
      install(signal, s.base);
    else if (top)
      install(signal, s.handlers[s.count - 1]);
    return;
  }
}

int countSignalHandlers(int signal) {
  return signal > 0 && signal < NSIG ? stacks[signal].count : 0;
}

void onProcessAlarm(int) { processAlarm.fired = 1; }

void startProcessAlarm(unsigned milliseconds, SignalFunction handler) {
  if (processAlarm.count++ > 0)
    return; // the outermost limit rules
  struct sigaction action {};
  action.sa_handler = handler ? handler : onProcessAlarm;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, &processAlarm.previousAction);
  // A zero time would disarm the timer and leave the call unbounded.
  if (milliseconds == 0)
    milliseconds = 1;
  itimerval timer{};
  timer.it_value.tv_sec = milliseconds / 1000;
  timer.it_value.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
  setitimer(ITIMER_REAL, &timer, &processAlarm.previousTimer);
}

int stopProcessAlarm() {
  if (processAlarm.count > 0 && --processAlarm.count == 0) {
    setitimer(ITIMER_REAL, &processAlarm.previousTimer, nullptr);
    sigaction(SIGALRM, &processAlarm.previousAction, nullptr);
  }
  int fired = processAlarm.fired;
  processAlarm.fired = 0;
  return fired;
}

static void awaitSignal(int signal, pid_t sendTo) {
  if (signal <= 0 || signal >= NSIG)
    return;
  // Blocked from before the flag is set until the atomic wait, so that an
  // early signal stays pending instead of being missed.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, signal);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  handshakeWaiting = 1;
  if (useSignalHandler(onHandshakeSignal, signal) == SIG_ERR) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    handshakeWaiting = 0;
    return;
  }
  if (sendTo > 0)
    kill(sendTo, signal);
  sigset_t during = old;
  sigdelset(&during, signal);
  while (handshakeWaiting && !(processAlarm.count && processAlarm.fired))
    sigsuspend(&during);
  unuseSignalHandler(onHandshakeSignal, signal);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  handshakeWaiting = 0;
}

void awaitProcessSignal(int signal) { awaitSignal(signal, 0); }

void doProcessSignalHandshake(int signal, pid_t pid) { awaitSignal(signal, pid); }

// ===========================================================================
// Priorities, limits, users and the environment

void changeProcessPriority(pid_t pid, int priority) {
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(pid), priority) != 0)
    logWarning("setpriority() failed: %s", describeErrno(errno));
}

void raiseProcessLimits() {
  logStep("Raising process limits...");
  // Linux has no separate virtual-memory limit: the address space stands for it.
  for (int limit : {RLIMIT_FSIZE, RLIMIT_DATA, RLIMIT_NOFILE, RLIMIT_AS}) {
    struct rlimit r;
    if (getrlimit(limit, &r) != 0) {
      logWarning("getrlimit(%d) failed", limit);
      continue;
    }
    if (r.rlim_cur == r.rlim_max)
      continue;
    r.rlim_cur = r.rlim_max;
    if (setrlimit(limit, &r) != 0)
      logWarning("Can't raise process limit %d", limit);
  }
}

namespace {
uint64_t freedBlocks;
} // namespace

void noteFreedBlocks(uint64_t count) { freedBlocks += count; }

bool releaseFreedMemory() {
  if (freedBlocks < freedBlocksWorthReleasing)
    return false;
  freedBlocks = 0;
#ifdef __GLIBC__
  malloc_trim(0);
  return true;
#else
  return false;
#endif
}

const char *getProcessLimits() {
  constexpr size_t size = 160;
  char *text = newTempString(size);
  char *end = text + size;
  char *p = text;
  *p = 0;
  if (unsigned cores = getNumberOfProcessorCores())
    p = sxprintf(p, end, "%u co, ", cores);
  struct Limit {
    int resource;
    bool isSize;
    const char *unit;
  };
  static const Limit limits[] = {
      {RLIMIT_CPU, false, "ct"},    {RLIMIT_CORE, true, "cs"},  {RLIMIT_DATA, true, "ds"},
      {RLIMIT_FSIZE, true, "fs"},   {RLIMIT_NOFILE, false, "fds"}, {RLIMIT_STACK, true, "ss"},
      {RLIMIT_AS, true, "vm"},      {RLIMIT_AS, true, "as"},
  };
  for (const Limit &l : limits) {
    struct rlimit r;
    if (getrlimit(l.resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY)
      continue;
    if (l.isSize)
      p = sxprintf(p, end, "%s %s, ", formatBytes(r.rlim_cur), l.unit);
    else
      p = sxprintf(p, end, "%llu %s, ", static_cast<unsigned long long>(r.rlim_cur), l.unit);
  }
  size_t n = strlen(text);
  if (n >= 2 && text[n - 2] == ',')
    text[n - 2] = 0;
  return text;
}

unsigned getNumberOfProcessorCores() {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  // The processors this process may run on can be fewer than those online
  // (a container or taskset): the affinity mask confirms the count.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    long usable = CPU_COUNT(&set);
    if (usable > 0 && (online <= 0 || usable < online))
      online = usable;
  }
  return online > 0 ? static_cast<unsigned>(online) : 0;
}

const char *getProcessUsername() {
  static char name[256];
  UserEntry user;
  lookUpUser(user, nullptr, getuid());
  if (user.found && user.entry.pw_name && *user.entry.pw_name) {
    snprintf(name, sizeof name, "%s", user.entry.pw_name);
    return name;
  }
  if (getlogin_r(name, sizeof name) == 0 && *name)
    return name;
  return "?";
}

bool findUserId(const char *name, uid_t *uid) {
  UserEntry user;
  lookUpUser(user, name, 0);
  if (!user.found)
    return false;
  *uid = user.entry.pw_uid;
  return true;
}

bool findGroupId(const char *name, gid_t *gid) { return lookUpGroup(name, gid); }

const char *getProcessFullUsername() {
  static char name[256];
  name[0] = 0;
  UserEntry user;
  lookUpUser(user, nullptr, getuid());
  if (user.found && user.entry.pw_gecos) {
    size_t n = strcspn(user.entry.pw_gecos, ",");
    snprintf(name, sizeof name, "%.*s", static_cast<int>(std::min(n, sizeof name - 1)),
             user.entry.pw_gecos);
  }
  return name;
}

bool changeProcessOwner(const char *owner) {
  if (!owner || !*owner)
    return false;
  std::string userText(owner), groupText;
  bool groupAsked = false;
  if (size_t colon = userText.find(':'); colon != std::string::npos) {
    groupText = userText.substr(colon + 1);
    userText.resize(colon);
    groupAsked = true;
  }
  // Everything is looked up before anything changes: an unknown name
  // changes nothing.
  UserEntry user;
  unsigned uid = 0;
  bool userAsked = !userText.empty();
  if (userAsked) {
    if (parseId(userText.c_str(), &uid))
      lookUpUser(user, nullptr, uid);
    else {
      lookUpUser(user, userText.c_str(), 0);
      if (!user.found)
        return false;
      uid = user.entry.pw_uid;
    }
  }
  unsigned gid = 0;
  bool haveGroup = false;
  if (groupAsked) {
    if (!parseId(groupText.c_str(), &gid)) {
      gid_t g;
      if (!lookUpGroup(groupText.c_str(), &g))
        return false;
      gid = g;
    }
    haveGroup = true;
  } else if (userAsked && user.found) {
    // Leaving root's group in place would keep its rights.
    gid = user.entry.pw_gid;
    haveGroup = true;
  }
  if (!userAsked && !haveGroup)
    return false;
  bool wasRoot = geteuid() == 0;
  bool ok = true;
  // The supplementary groups go first: after the user changes, they can't.
  if (wasRoot && userAsked) {
    if (user.found)
      ok = initgroups(user.entry.pw_name, haveGroup ? gid : user.entry.pw_gid) == 0;
    else {
      gid_t only = haveGroup ? gid : getgid();
      ok = setgroups(1, &only) == 0;
    }
  } else if (wasRoot && haveGroup) {
    gid_t only = gid;
    ok = setgroups(1, &only) == 0;
  }
  if (ok && haveGroup)
    ok = setresgid(gid, gid, gid) == 0;
  if (ok && userAsked)
    ok = setresuid(uid, uid, uid) == 0;
  // Leaving root must be for good.
  if (ok && wasRoot && userAsked && uid != 0)
    ok = setuid(0) != 0 && geteuid() == uid;
  return ok;
}

int setEnv(const char *name, const char *value) {
  return setenv(name, value, 1) == 0 ? 0 : -1;
}

const char *joinEnv(const char *name, const char *suffix) {
  static char text[1024];
  const char *value = getenv(name);
  if (!value)
    return nullptr;
  size_t n = strlen(value);
  if (n && value[n - 1] == '/' && suffix[0] == '/')
    ++suffix;
  int w = snprintf(text, sizeof text, "%s%s", value, suffix);
  // A cut path would name another file.
  if (w < 0 || static_cast<size_t>(w) >= sizeof text)
    return nullptr;
  return text;
}

void sendParentProcessAnswer(const char *format, ...) {
  va_list args;
  va_start(args, format);
  fputs("\n@", stdout);
  vfprintf(stdout, format, args);
  fputc('\n', stdout);
  fflush(stdout);
  va_end(args);
}
