#include "Base/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

SignalFunction installed(int sig) {
  struct sigaction now {};
  sigaction(sig, nullptr, &now);
  return now.sa_handler;
}

void baseHandler(int) {}
void handlerA(int) {}
void handlerB(int) {}
void handlerC(int) {}

void napMs(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&t, nullptr);
}

// Polls a condition for up to ten seconds; a wait, not a speed check.
template <typename F> bool eventually(F condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition())
      return true;
    napMs(10);
  }
  return condition();
}

pid_t start(std::initializer_list<const char *> args) {
  std::vector<const char *> v(args);
  return startProcess(static_cast<int>(v.size()), v.data());
}

int exitCodeOf(pid_t pid, int *signalNumber = nullptr) {
  int code = -1;
  EXPECT_TRUE(eventually([&] { return hasChildProcessExited(pid, &code, signalNumber) == 1; }));
  return code;
}

std::string readAll(FILE *stream) {
  std::string text;
  char chunk[256];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, stream)) > 0)
    text.append(chunk, n);
  return text;
}

// Runs fn in a forked child and gives its exit code (fn's result).
template <typename F> int inChild(F fn) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0)
    _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

} // namespace

// --- Signal-handler stacks -------------------------------------------------

TEST(SignalStack, InstalledHandlerIsAlwaysTheNewestStillOnTheStack) {
  constexpr int sig = SIGUSR2;
  struct Step {
    bool push;
    SignalFunction handler;
    SignalFunction expected; // installed after the step
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"pop lower, then top", {{true, handlerA, handlerA}, {true, handlerB, handlerB},
                               {false, handlerA, handlerB}, {false, handlerB, baseHandler}}},
      {"pop top, then the one below", {{true, handlerA, handlerA}, {true, handlerB, handlerB},
                                       {false, handlerB, handlerA}, {false, handlerA, baseHandler}}},
      {"pop of an absent handler", {{true, handlerA, handlerA}, {false, handlerB, handlerA},
                                    {false, handlerA, baseHandler}}},
      {"middle of three", {{true, handlerA, handlerA}, {true, handlerB, handlerB},
                           {true, handlerC, handlerC}, {false, handlerB, handlerC},
                           {false, handlerC, handlerA}, {false, handlerA, baseHandler}}},
      {"same handler twice", {{true, handlerA, handlerA}, {true, handlerB, handlerB},
                              {true, handlerA, handlerA}, {false, handlerA, handlerB},
                              {false, handlerB, handlerA}, {false, handlerA, baseHandler}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    signal(sig, baseHandler);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step &s = c.steps[i];
      if (s.push)
        useSignalHandler(s.handler, sig);
      else
        unuseSignalHandler(s.handler, sig);
      EXPECT_EQ(installed(sig), s.expected) << "after step " << i;
    }
    EXPECT_EQ(countSignalHandlers(sig), 0);
  }
  signal(sig, SIG_DFL);
}

TEST(SignalStack, PushReturnsThePreviousHandlerAndAFullStackRefuses) {
  constexpr int sig = SIGUSR2;
  signal(sig, baseHandler);
  EXPECT_EQ(useSignalHandler(handlerA, sig), baseHandler);
  for (int i = 1; i < signalStackDepth; ++i)
    useSignalHandler(i % 2 ? handlerB : handlerA, sig);
  ASSERT_EQ(countSignalHandlers(sig), signalStackDepth);
  SignalFunction top = installed(sig);
  // An eleventh handler could never be given back: it is not installed.
  EXPECT_EQ(useSignalHandler(handlerC, sig), SIG_ERR);
  EXPECT_EQ(installed(sig), top);
  EXPECT_EQ(countSignalHandlers(sig), signalStackDepth);
  for (int i = signalStackDepth - 1; i >= 0; --i)
    unuseSignalHandler(i % 2 ? handlerB : handlerA, sig);
  EXPECT_EQ(installed(sig), baseHandler);
  EXPECT_EQ(useSignalHandler(handlerA, 0), SIG_ERR);
  EXPECT_EQ(useSignalHandler(handlerA, NSIG), SIG_ERR);
  signal(sig, SIG_DFL);
}

// --- Alarms ----------------------------------------------------------------

TEST(ProcessAlarm, OuterAlarmInterruptsABlockedReadAndInnerLevelsChangeNothing) {
  signal(SIGALRM, baseHandler);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  startProcessAlarm(300, nullptr);
  itimerval outer;
  getitimer(ITIMER_REAL, &outer);
  startProcessAlarm(10000, nullptr);
  itimerval inner;
  getitimer(ITIMER_REAL, &inner);
  // The inner start neither re-arms the timer nor replaces the handler.
  EXPECT_EQ(inner.it_value.tv_sec, 0);
  EXPECT_LE(inner.it_value.tv_usec, outer.it_value.tv_usec);
  EXPECT_EQ(inner.it_interval.tv_sec, 0);
  EXPECT_EQ(inner.it_interval.tv_usec, 0);
  EXPECT_EQ(installed(SIGALRM), onProcessAlarm);

  char byte;
  errno = 0;
  EXPECT_EQ(read(ends[0], &byte, 1), -1); // nobody writes: only the alarm ends it
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(stopProcessAlarm(), 1); // fired, reported once
  EXPECT_EQ(installed(SIGALRM), onProcessAlarm);
  EXPECT_EQ(stopProcessAlarm(), 0);
  itimerval after;
  getitimer(ITIMER_REAL, &after);
  EXPECT_EQ(after.it_value.tv_sec, 0);
  EXPECT_EQ(after.it_value.tv_usec, 0);
  EXPECT_EQ(installed(SIGALRM), baseHandler);
  close(ends[0]);
  close(ends[1]);
  signal(SIGALRM, SIG_DFL);
}

namespace {
volatile sig_atomic_t ownAlarmRan;
void ownAlarm(int) { ownAlarmRan = 1; }
} // namespace

TEST(ProcessAlarm, AnAlarmThatDoesNotFireOrHasItsOwnHandlerReportsZero) {
  signal(SIGALRM, baseHandler);
  startProcessAlarm(10000, nullptr);
  EXPECT_EQ(stopProcessAlarm(), 0);
  itimerval after;
  getitimer(ITIMER_REAL, &after);
  EXPECT_EQ(after.it_value.tv_sec, 0);
  EXPECT_EQ(after.it_value.tv_usec, 0);

  ownAlarmRan = 0;
  startProcessAlarm(20, ownAlarm);
  EXPECT_TRUE(eventually([] { return ownAlarmRan == 1; }));
  EXPECT_EQ(stopProcessAlarm(), 0);
  EXPECT_EQ(installed(SIGALRM), baseHandler);
  // An unbalanced stop changes nothing.
  EXPECT_EQ(stopProcessAlarm(), 0);
  EXPECT_EQ(installed(SIGALRM), baseHandler);
  signal(SIGALRM, SIG_DFL);
}

// --- Signal handshake ------------------------------------------------------

TEST(SignalHandshake, ReturnsWhenThePeerAnswersAndAnAlarmBoundsAWait) {
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // Blocked before fork, so the child cannot miss the signal either.
  pthread_sigmask(SIG_BLOCK, &usr1, &old);
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    int got;
    sigwait(&usr1, &got);
    kill(getppid(), SIGUSR1);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  startProcessAlarm(20000, nullptr);
  doProcessSignalHandshake(SIGUSR1, child);
  EXPECT_EQ(stopProcessAlarm(), 0) << "the answer never came";
  EXPECT_EQ(exitCodeOf(child), 0);
  EXPECT_EQ(countSignalHandlers(SIGUSR1), 0);

  // Nobody answers: the alarm ends the wait.
  startProcessAlarm(100, nullptr);
  awaitProcessSignal(SIGUSR1);
  EXPECT_EQ(stopProcessAlarm(), 1);
  EXPECT_EQ(countSignalHandlers(SIGUSR1), 0);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// --- Children --------------------------------------------------------------

namespace {

// A display number nobody uses, claimed like the end-to-end harness does.
struct FreeDisplay {
  int number = -1;
  std::string marker;
  FreeDisplay() {
    for (int n = 500; n < 1500; ++n) {
      struct stat st;
      std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      if (stat(lock.c_str(), &st) == 0 || stat(socket.c_str(), &st) == 0)
        continue;
      marker = "/tmp/.zelvo-harness-" + std::to_string(n);
      int fd = open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
      if (fd < 0)
        continue;
      std::string pid = std::to_string(getpid());
      ssize_t w = write(fd, pid.data(), pid.size());
      (void)w;
      close(fd);
      number = n;
      return;
    }
  }
  ~FreeDisplay() {
    if (number >= 0)
      unlink(marker.c_str());
  }
};

bool processExists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

} // namespace

TEST(ChildProcess, XvfbStartedAndStoppedLeavesNoProcessAndNoZombie) {
  FreeDisplay display;
  ASSERT_GE(display.number, 0);
  std::string name = ":" + std::to_string(display.number);
  std::string socket = "/tmp/.X11-unix/X" + std::to_string(display.number);
  pid_t pid = start({"Xvfb", name.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp"});
  ASSERT_GT(pid, 0);
  struct stat st;
  EXPECT_TRUE(eventually([&] { return stat(socket.c_str(), &st) == 0; })) << "Xvfb never listened";
  EXPECT_TRUE(processExists(pid));
  EXPECT_EQ(stopProcess(pid), nullptr);
  EXPECT_FALSE(processExists(pid)); // neither running nor a zombie
  errno = 0;
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  std::string lock = "/tmp/.X" + std::to_string(display.number) + "-lock";
  EXPECT_NE(stat(lock.c_str(), &st), 0) << "Xvfb did not get to clean up";
  // Stopping again is harmless and signals nobody.
  EXPECT_EQ(stopProcess(pid), nullptr);
}

TEST(ChildProcess, AChildIgnoringSigtermIsKilledAfterTheDeadline) {
  pid_t pid = start({"sh", "-c", "trap '' TERM; exec sleep 60"});
  ASSERT_GT(pid, 0);
  // Wait until the ignored SIGTERM has been passed on to sleep.
  std::string comm = "/proc/" + std::to_string(pid) + "/comm";
  ASSERT_TRUE(eventually([&] {
    std::ifstream f(comm);
    std::string s;
    return std::getline(f, s) && s == "sleep";
  }));
  EXPECT_EQ(stopProcess(pid), nullptr);
  EXPECT_FALSE(processExists(pid));
}

TEST(ChildProcess, AProgramThatCannotRunIsAFailureNotACleanExit) {
  char dir[] = "/tmp/zelvo-process-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string plain = std::string(dir) + "/plain";
  std::ofstream(plain) << "not a program\n";
  chmod(plain.c_str(), 0644);
  const char *cases[] = {"/nonexistent/zelvo-no-such-program", "zelvo-no-such-program-on-path",
                         plain.c_str()};
  for (const char *program : cases) {
    SCOPED_TRACE(program);
    EXPECT_EQ(start({program, "arg"}), 0);
  }
  // The failed children have been reaped.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  unlink(plain.c_str());
  rmdir(dir);
}

TEST(ChildProcess, HasChildProcessExitedReportsEveryEnd) {
  struct Case {
    const char *script;
    int code, signal;
  } cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"kill -KILL $$", 128 + SIGKILL, SIGKILL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    pid_t pid = start({"sh", "-c", c.script});
    ASSERT_GT(pid, 0);
    int sig = -1;
    EXPECT_EQ(exitCodeOf(pid, &sig), c.code);
    EXPECT_EQ(sig, c.signal);
    int code = 0;
    EXPECT_EQ(hasChildProcessExited(pid, &code), 1); // reaped: no such child any more
    EXPECT_EQ(code, 1);
  }
  pid_t running = start({"sleep", "30"});
  ASSERT_GT(running, 0);
  int code = -1;
  EXPECT_EQ(hasChildProcessExited(running, &code), 0);
  EXPECT_EQ(stopProcess(running), nullptr);
}

TEST(ChildProcess, ChildStartsWithDefaultSignalsAndNoInheritedDescriptors) {
  // The parent ignores SIGINT and holds a descriptor without close-on-exec.
  signal(SIGINT, SIG_IGN);
  int null = open("/dev/null", O_RDONLY);
  int fd = fcntl(null, F_DUPFD, 100); // above what ls itself opens
  close(null);
  ASSERT_GE(fd, 100);
  char dir[] = "/tmp/zelvo-process-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string out = std::string(dir) + "/out";
  std::string script = "grep SigIgn /proc/self/status > " + out + "; ls /proc/self/fd >> " + out;
  pid_t pid = start({"sh", "-c", script.c_str()});
  signal(SIGINT, SIG_DFL);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(exitCodeOf(pid), 0);
  std::ifstream f(out);
  std::string ignored, entry;
  f >> ignored >> ignored;
  std::vector<std::string> fds;
  while (f >> entry)
    fds.push_back(entry);
  EXPECT_EQ(ignored, "0000000000000000");
  EXPECT_EQ(std::find(fds.begin(), fds.end(), std::to_string(fd)), fds.end());
  close(fd);
  unlink(out.c_str());
  rmdir(dir);
}

// --- The shell and pipes ---------------------------------------------------

TEST(Shell, CommandErrorGivesTheOutputAndTheHintForTheCode) {
  struct Case {
    int code;
    const char *output, *expected;
  } cases[] = {
      {127, "printf 'first line\\nsecond line\\n'",
       "CMD exited with code 127: first line second line  - make sure the external program is "
       "installed"},
      {126, "echo no", "CMD exited with code 126: no  - command invoked is not executable"},
      {130, "true", "CMD exited with code 130:  - terminated by Control-C"},
      {1, "printf 'no line feed'", "CMD exited with code 1: no line feed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.output);
    // The shell runs "exec" followed by the command: one program, here a shell.
    std::string command =
        "sh -c \"" + std::string(c.output) + "; exit " + std::to_string(c.code) + "\"";
    FILE *output = openPipe(command.c_str(), "r", nullptr, 0);
    ASSERT_NE(output, nullptr);
    std::string expected = c.expected;
    expected.replace(0, 3, command);
    EXPECT_STREQ(getShellCommandError(command.c_str(), c.code, output), expected.c_str());
    int code = -1;
    EXPECT_EQ(closePipe(output, &code), 1);
    EXPECT_EQ(code, c.code);
  }
  EXPECT_STREQ(getShellCommandError("x", 2, nullptr), "x exited with code 2: ");
}

TEST(Shell, LongOutputIsShownUpToItsLimit) {
  FILE *output = openPipe("head -c 20000 /dev/zero | tr '\\0' a", "r", nullptr, 0);
  ASSERT_NE(output, nullptr);
  std::string text = getShellCommandError("c", 1, output);
  EXPECT_EQ(text.rfind("c exited with code 1: aaaa", 0), 0u);
  EXPECT_EQ(text.find_first_not_of('a', 22), std::string::npos);
  EXPECT_EQ(closePipe(output), 1);
}

TEST(Shell, ExecShellCommandRunsExecThroughTheShell) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  int code = inChild([&] {
    dup2(ends[1], 1);
    execShellCommand("echo \"$0\"");
    return 99;
  });
  close(ends[1]);
  char text[64] = {};
  ssize_t n = read(ends[0], text, sizeof text - 1);
  close(ends[0]);
  EXPECT_EQ(code, 0);
  EXPECT_GT(n, 0);
  EXPECT_STREQ(text, "shell\n");
  EXPECT_EQ(inChild([] {
              execShellCommand("sh -c 'exit 7'");
              return 99;
            }),
            7);
  // A command too long to run whole is not run cut.
  std::string huge(shellCommandSize, 'x');
  EXPECT_STREQ(execShellCommand(huge.c_str()), "execl(/bin/sh) failed: Argument list too long "
                                               "(errno 7)");
}

namespace {
void enterRoot(Word) {
  if (chdir("/") != 0)
    _exit(3);
}
} // namespace

TEST(Pipe, ReadAndWriteRoundTrips) {
  FILE *r = openPipe("pwd", "r", enterRoot, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(readAll(r), "/\n"); // the set-up ran in the child
  EXPECT_EQ(closePipe(r), 1);

  char dir[] = "/tmp/zelvo-pipe-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/copy";
  FILE *w = openPipe(("cat > " + file).c_str(), "w", nullptr, 0);
  ASSERT_NE(w, nullptr);
  fputs("written through a pipe\n", w);
  int code = -1;
  EXPECT_EQ(closePipe(w, &code), 1);
  EXPECT_EQ(code, 0);
  std::ifstream f(file);
  std::stringstream got;
  got << f.rdbuf();
  EXPECT_EQ(got.str(), "written through a pipe\n");
  unlink(file.c_str());
  rmdir(dir);
}

TEST(Pipe, KillUnknownStreamsAndBadModes) {
  FILE *r = openPipe("sleep 60", "r", nullptr, 0);
  ASSERT_NE(r, nullptr);
  killPipe(r);
  int code = -1;
  EXPECT_EQ(closePipe(r, &code), 1);
  EXPECT_EQ(code, 128 + SIGKILL);
  EXPECT_EQ(closePipe(r), -1); // gone from the table
  EXPECT_EQ(closePipe(stdout), -1);
  EXPECT_EQ(openPipe("true", "rw", nullptr, 0), nullptr);
  EXPECT_EQ(openPipe("true", "", nullptr, 0), nullptr);
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // no child forked for a bad mode
  EXPECT_EQ(errno, ECHILD);
}

// --- Limits, users and the environment -------------------------------------

TEST(ProcessFacts, LimitsListKnownFiniteLimitsInOrder) {
  int code = inChild([] {
    struct rlimit r;
    auto lower = [&](int resource, rlim_t value) {
      getrlimit(resource, &r);
      r.rlim_cur = std::min(value, r.rlim_max);
      return setrlimit(resource, &r) == 0;
    };
    if (!lower(RLIMIT_CPU, 100) || !lower(RLIMIT_CORE, 0) || !lower(RLIMIT_NOFILE, 64) ||
        !lower(RLIMIT_STACK, 8 << 20))
      return 2;
    std::string text = getProcessLimits();
    std::string expected = std::to_string(getNumberOfProcessorCores()) +
                           " co, 100 ct, 0 bytes cs, ";
    if (text.rfind(expected, 0) != 0)
      return 3;
    size_t fds = text.find(", 64 fds, 8.0 MB ss");
    if (fds == std::string::npos)
      return 4;
    if (text.size() < 2 || text.substr(text.size() - 2) == ", " || text.size() > 159)
      return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(ProcessFacts, ProcessorCountFollowsTheAffinityMask) {
  unsigned all = getNumberOfProcessorCores();
  EXPECT_GT(all, 0u);
  EXPECT_LE(all, static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));
  int code = inChild([] {
    cpu_set_t one;
    CPU_ZERO(&one);
    sched_getaffinity(0, sizeof one, &one);
    int first = 0;
    while (!CPU_ISSET(first, &one))
      ++first;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0)
      return 2;
    return getNumberOfProcessorCores() == 1 ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

TEST(ProcessFacts, JoinEnvPutsOneSlashBetween) {
  struct Case {
    const char *value, *suffix, *expected;
  } cases[] = {
      {"/home/u", "/x", "/home/u/x"},
      {"/home/u/", "/x", "/home/u/x"},
      {"/", "/x", "/x"},
      {"/home/u/", "x", "/home/u/x"},
      {"/home/u", "", "/home/u"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    setenv("ZELVO_TEST_DIR", c.value, 1);
    const char *joined = joinEnv("ZELVO_TEST_DIR", c.suffix);
    ASSERT_NE(joined, nullptr);
    EXPECT_STREQ(joined, c.expected);
  }
  unsetenv("ZELVO_TEST_DIR");
  EXPECT_EQ(joinEnv("ZELVO_TEST_DIR", "/x"), nullptr);
  setenv("ZELVO_TEST_DIR", std::string(1020, 'd').c_str(), 1);
  EXPECT_EQ(joinEnv("ZELVO_TEST_DIR", "/long"), nullptr); // a cut path names another file
  unsetenv("ZELVO_TEST_DIR");
}

TEST(ProcessFacts, ChangeProcessOwnerChangesAllOrNothing) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root";
  struct passwd *nobody = getpwnam("nobody");
  if (!nobody)
    GTEST_SKIP() << "no user nobody";
  uid_t uid = nobody->pw_uid;
  gid_t gid = nobody->pw_gid;
  struct Case {
    std::string owner;
    bool result;
  } cases[] = {
      {"zelvo-no-such-user", false},
      {"nobody:zelvo-no-such-group", false},
      {"", false},
      {"nobody", true},
      {std::to_string(uid) + ":" + std::to_string(gid), true},
      {"nobody:" + std::to_string(gid), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.owner);
    int code = inChild([&] {
      bool ok = changeProcessOwner(c.owner.c_str());
      if (ok != c.result)
        return 2;
      if (!ok)
        return getuid() == 0 && getgid() == 0 ? 0 : 3; // nothing changed
      if (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid)
        return 4;
      gid_t groups[64];
      int n = getgroups(64, groups);
      for (int i = 0; i < n; ++i)
        if (groups[i] == 0)
          return 5; // root's groups kept
      return setuid(0) == 0 ? 6 : 0;
    });
    EXPECT_EQ(code, 0);
  }
}

TEST(ProcessFacts, ParentAnswerIsALineOfItsOwn) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  inChild([&] {
    dup2(ends[1], 1);
    sendParentProcessAnswer("port=%d", 7001);
    return 0;
  });
  close(ends[1]);
  char text[64] = {};
  ssize_t n = read(ends[0], text, sizeof text - 1);
  close(ends[0]);
  EXPECT_GT(n, 0);
  EXPECT_STREQ(text, "\n@port=7001\n");
}
