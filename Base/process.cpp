#include "Base/process.h"

#include "Base/logging.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct SignalStack {
  SignalFunction base;
  SignalFunction handlers[signalStackDepth];
  int count;
};

SignalStack stacks[NSIG];

SignalFunction install(int signal, SignalFunction handler) {
  struct sigaction action {}, old{};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, &old);
  return old.sa_handler;
}

} // namespace

SignalFunction useSignalHandler(SignalFunction handler, int signal) {
  if (signal <= 0 || signal >= NSIG)
    return SIG_ERR;
  SignalFunction before = install(signal, handler);
  SignalStack &s = stacks[signal];
  if (s.count >= signalStackDepth)
    return before;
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

pid_t startProcess(int argc, const char *const *argv) {
  if (argc <= 0 || !argv || !argv[0])
    return 0;
  // Everything the child needs is built before fork.
  char **vector = static_cast<char **>(calloc(static_cast<size_t>(argc) + 1, sizeof(char *)));
  if (!vector) {
    logProblem(outOfMemoryError());
    return 0;
  }
  for (int i = 0; i < argc; ++i)
    vector[i] = const_cast<char *>(argv[i]);
  pid_t pid = fork();
  if (pid < 0) {
    free(vector);
    logProblem(_newError("Out of processes"));
    return 0;
  }
  if (pid == 0) {
    for (int sig = 1; sig < 35; ++sig)
      signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(vector[0], vector);
    _exit(127);
  }
  free(vector);
  return pid;
}

Error awaitChildProcessExit(pid_t pid) {
  for (;;) {
    if (waitpid(pid, nullptr, 0) >= 0)
      return nullptr;
    if (errno == EINTR)
      continue;
    if (errno == ECHILD)
      return nullptr;
    return _newError("waitpid(%d) failed: %s", static_cast<int>(pid), strerror(errno));
  }
}

Error stopProcess(pid_t pid) {
  if (pid <= 0)
    return nullptr;
  kill(pid, SIGTERM);
  // A child that ignores SIGTERM is killed after a deadline.
  for (int i = 0; i < 100; ++i) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD))
      return nullptr;
    usleep(50000);
  }
  kill(pid, SIGKILL);
  return awaitChildProcessExit(pid);
}

int sendProcessSignal(int signal, pid_t pid) { return kill(pid, signal); }

void changeProcessPriority(pid_t pid, int priority) {
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(pid), priority) != 0)
    logWarning("setpriority() failed: %s", strerror(errno));
}

void raiseProcessLimits() {
  logStep("Raising process limits...");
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

int setEnv(const char *name, const char *value) {
  return setenv(name, value, 1) == 0 ? 0 : -1;
}
