// Child commands of multimedia streams: a shell command that exchanges data
// with the proxy over named pipes in the variable-data directory, with its
// error output kept in a log file there.
//
// Ownership and threads:
// - An MmChild is the library's: made by mmStartChild, let go by its user
//   with mmForgetChild, and freed once it is both forgotten and finished
//   (its child reaped, its pipes and log removed). Main thread only.
// - Starting never waits on the main thread: the child is forked at once
//   (argument and environment lists made before fork, only async-signal-safe
//   calls in the child) and the pipes the child must open are tried again by
//   time-outs of the order loop until they are open, the child ended, or the
//   start limit passed.
// - The SIGCHLD and SIGPIPE handlers only record the signal and wake the
//   order loop through a pipe; reaping, reading the log and logging happen
//   there. A reaped child's id is forgotten at once, so no later signal can
//   reach a process that took the id over.
// - Stopping closes the proxy's ends (the command sees the end of its input
//   and may finish its work), then after a grace time sends SIGTERM, and
//   SIGKILL after a bounded wait; none of it waits on the main thread.
// - The log file is made exclusively (mode 0600, never through a link);
//   the child writes its error output into a pipe that the proxy copies to
//   the log up to mmChildLogMax bytes, the rest is dropped.
#pragma once

#include "Base/error.h"

#include <string>
#include <vector>

struct MmChild;

constexpr size_t mmChildLogMax = 65536;

struct MmChildSpec {
  std::string command;
  std::string description;
  bool reads = false;       // the child's standard output goes to the read pipe
  bool writes = false;      // its standard input comes from the first write pipe
  bool secondPipe = false;  // a second write pipe, which the command opens itself
  // name=value pairs given to the child after the proxy's environment, later
  // ones replacing earlier ones of the same name.
  std::vector<std::pair<std::string, std::string>> environment;
};

enum class MmChildState { starting, running, stopping, finished };

// Where the pipes and logs are made; set once by the program (the library
// cannot know the program's directories).
void mmSetChildDirectory(const char *(*directory)());
Error mmStartChild(const MmChildSpec &spec, MmChild **child);
MmChildState mmGetChildState(const MmChild *child);
// The child's failure (an exit with a non-zero code by itself, a start that
// failed or timed out); a TempString, or null.
const char *mmGetChildError(const MmChild *child);
// The proxy's descriptors: the read pipe and the first and second write
// pipes; -1 while not open.
int mmGetChildReadFd(const MmChild *child);
int mmGetChildWriteFd(const MmChild *child, bool second);
void mmStopChild(MmChild *child);
void mmForgetChild(MmChild *child);
bool mmHasUnfinishedChildren();

// For tests: the start limit and the stop's grace and kill waits, in ms.
void mmSetChildLimits(uint64_t startMs, uint64_t graceMs, uint64_t killMs);
