// Child commands of multimedia streams, run by the order loop: the start
// that waits for pipes without blocking, the failures it reports, the stop
// that escalates, the log's bounds and what the child gets in its
// environment.
#include "Base/orders.h"
#include "Multimedia/commands.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

std::string childDir;
const char *theDir() { return childDir.c_str(); }

struct CommandsTest : ::testing::Test {
  ScratchDir dir;
  void SetUp() override {
    initOrders();
    childDir = dir.file("");
    mmSetChildDirectory(theDir);
    mmSetChildLimits(400, 200, 200);
  }
  void TearDown() override {
    runUntil([] { return !mmHasUnfinishedChildren(); }, 5000);
    mmSetChildLimits(13100, 2000, 2000);
    mmSetChildDirectory(nullptr);
    freeOrders();
  }
  // Runs the order loop until the condition holds or the time is up.
  static bool runUntil(const std::function<bool()> &done, uint64_t ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done() && Clock::now() < end)
      execOrdersWithTimeout(10);
    return done();
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    if (DIR *d = opendir(childDir.c_str())) {
      while (dirent *e = readdir(d))
        if (strncmp(e->d_name, "mm", 2) == 0)
          names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  }
  static MmChildSpec spec(const std::string &command, bool second = false) {
    MmChildSpec s;
    s.command = command;
    s.description = "test";
    s.writes = true;
    s.secondPipe = second;
    return s;
  }
};

TEST_F(CommandsTest, DataReachesTheCommandWhichEndsAtTheEndOfItsInput) {
  std::string out = dir.file("out");
  MmChildSpec s = spec("sh -c 'cat > " + out + "; echo \"$VLNwritePid $PATTERN\" > " + out + ".env'");
  s.environment = {{"PATTERN", "first"}, {"PATTERN", "second"}};
  MmChild *c = nullptr;
  ASSERT_EQ(mmStartChild(s, &c), nullptr);
  ASSERT_TRUE(runUntil([&] { return mmGetChildState(c) != MmChildState::starting; }, 3000));
  ASSERT_EQ(mmGetChildState(c), MmChildState::running);
  ASSERT_EQ(write(mmGetChildWriteFd(c, false), "abc", 3), 3);
  mmStopChild(c);
  ASSERT_TRUE(runUntil([&] { return mmGetChildState(c) == MmChildState::finished; }, 3000));
  EXPECT_EQ(mmGetChildError(c), nullptr);
  mmForgetChild(c);
  EXPECT_EQ(ScratchDir::read(out), "abc");
  // A later value replaces an earlier one; the pid is the command's own.
  std::string env = ScratchDir::read(out + ".env");
  EXPECT_NE(env.find(" second\n"), std::string::npos) << env;
  EXPECT_GT(atoi(env.c_str()), 1);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(CommandsTest, FailedStartsAreReportedWithoutWaitingOnTheCaller) {
  struct Case {
    const char *command;
    bool second;
    const char *prefix;
  } cases[] = {
      // Never opens its second pipe.
      {"sleep 30", true, "Timeout reached when executing: sleep 30 ("},
      // Ends before its pipes are open.
      {"sh -c 'echo own words >&2; exit 3'", true, "test exited with code 3: own words"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.command);
    MmChild *c = nullptr;
    auto begun = Clock::now();
    ASSERT_EQ(mmStartChild(spec(k.command, k.second), &c), nullptr);
    // The start returned at once; the loop does the waiting.
    EXPECT_LT(Clock::now() - begun, std::chrono::milliseconds(300));
    ASSERT_TRUE(runUntil([&] { return mmGetChildError(c) != nullptr; }, 3000));
    EXPECT_EQ(std::string(mmGetChildError(c)).rfind(k.prefix, 0), 0u) << mmGetChildError(c);
    mmStopChild(c);
    ASSERT_TRUE(runUntil([&] { return mmGetChildState(c) == MmChildState::finished; }, 3000));
    mmForgetChild(c);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(CommandsTest, TheLogIsPrivateAndBounded) {
  // Much more error output than the log keeps, then a wait for the input.
  MmChild *c = nullptr;
  ASSERT_EQ(mmStartChild(spec("sh -c 'head -c 300000 /dev/zero | tr \"\\\\0\" x >&2; cat >/dev/null'"), &c),
            nullptr);
  std::string log;
  ASSERT_TRUE(runUntil(
      [&] {
        for (const std::string &n : leftovers())
          if (n.rfind("mmL", 0) == 0)
            log = childDir + n;
        struct stat st {};
        return !log.empty() && lstat(log.c_str(), &st) == 0 && st.st_size >= static_cast<off_t>(mmChildLogMax);
      },
      5000));
  runUntil([] { return false; }, 200); // the rest is read and dropped
  struct stat st {};
  ASSERT_EQ(lstat(log.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(mmChildLogMax));
  mmStopChild(c);
  ASSERT_TRUE(runUntil([&] { return mmGetChildState(c) == MmChildState::finished; }, 3000));
  mmForgetChild(c);
}

TEST_F(CommandsTest, AChildIgnoringSigtermIsKilledAndItsIdForgotten) {
  std::string pidFile = dir.file("pid");
  MmChild *c = nullptr;
  ASSERT_EQ(mmStartChild(spec("sh -c 'trap \"\" TERM; echo $$ > " + pidFile +
                              "; cat >/dev/null; while :; do sleep 0.05; done'"),
                         &c),
            nullptr);
  ASSERT_TRUE(runUntil([&] { return ScratchDir::read(pidFile).size() > 1; }, 3000));
  pid_t pid = atoi(ScratchDir::read(pidFile).c_str());
  auto begun = Clock::now();
  mmStopChild(c);
  ASSERT_TRUE(runUntil([&] { return mmGetChildState(c) == MmChildState::finished; }, 3000));
  // Grace, then SIGTERM (ignored), then SIGKILL: bounded by both waits.
  EXPECT_GE(Clock::now() - begun, std::chrono::milliseconds(350));
  EXPECT_LT(Clock::now() - begun, std::chrono::milliseconds(2000));
  EXPECT_NE(access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0);
  // Killed by the proxy: no failure of the command.
  EXPECT_EQ(mmGetChildError(c), nullptr);
  mmForgetChild(c);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

} // namespace
