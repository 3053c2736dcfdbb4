// Descriptor and stream helpers: waits, write-all without SIGPIPE, rewriting
// a file in place.
#include "Base/fd.h"
#include "Base/logging.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

TEST(Descriptors, WaitsWriteAllAndModes) {
  setLogTarget("none");
  int fd[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
  EXPECT_EQ(isFileDescriptorReadable(fd[0]), 0);
  EXPECT_EQ(awaitFileDescriptorReadable(fd[0], 20), 0);
  EXPECT_EQ(isFileDescriptorWriteable(fd[1]), 1);
  EXPECT_EQ(writeAllToFileDescriptor(fd[1], "abc", 3), nullptr);
  EXPECT_EQ(awaitFileDescriptorReadable(fd[0], 0), 1);
  EXPECT_TRUE(setFdNonBlocking(fd[0]));
  EXPECT_TRUE(setFdBlocking(fd[0]));
  close(fd[0]);
  // The reader is gone: an error text, and no SIGPIPE ends the process.
  Error e = writeAllToFileDescriptor(fd[1], "abc", 3);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e).rfind("Can't write 3 bytes to fd " + std::to_string(fd[1]) + ": ", 0), 0u) << e;
  close(fd[1]);
  uint32_t errors = logErrors->count;
  EXPECT_FALSE(setFdNonBlocking(fd[1]));
  EXPECT_EQ(logErrors->count, errors + 1);
  setLogTarget("stderr");
}

TEST(Streams, RewriteInPlaceKeepsThePosition) {
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(writeToStream("hello world", 11, f), nullptr);
  EXPECT_EQ(writeToStream("", 0, f), nullptr);
  EXPECT_EQ(rewriteToStream("W", 1, f, 6), nullptr);
  EXPECT_EQ(ftell(f), 11);
  EXPECT_EQ(lockStream(f), 1);
  EXPECT_EQ(writeToStream("!", 1, f), nullptr);
  EXPECT_EQ(unlockStream(f), 1);
  rewind(f);
  char text[32] = {};
  EXPECT_EQ(fread(text, 1, sizeof text, f), 12u);
  EXPECT_STREQ(text, "hello World!");
  fclose(f);
}

namespace {
int wakeTarget = -1;
int interruptCalls = 0;
} // namespace

TEST(Descriptors, AWaitWithoutDeadlineStillSeesTheInterruptDescriptor) {
  int target[2], signalPipe[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, target), 0);
  ASSERT_EQ(pipe(signalPipe), 0);
  setAwaitInterrupt(signalPipe[0], [] {
    char byte;
    ASSERT_EQ(read(wakeTarget, &byte, 1), 1); // drain the "signal pipe"
    ++interruptCalls;
  });
  wakeTarget = signalPipe[0];
  interruptCalls = 0;
  // The signal arrives while nothing else happens; then the peer answers.
  ASSERT_EQ(write(signalPipe[1], "s", 1), 1);
  pid_t peer = fork();
  if (peer == 0) {
    usleep(100000);
    ssize_t ignored = write(target[1], "r", 1);
    (void)ignored;
    _exit(0);
  }
  EXPECT_EQ(awaitFileDescriptorReadable(target[0], 0), 1);
  EXPECT_EQ(interruptCalls, 1);
  setAwaitInterrupt(-1, nullptr);
  for (int fd : {target[0], target[1], signalPipe[0], signalPipe[1]})
    close(fd);
  waitpid(peer, nullptr, 0);
}
