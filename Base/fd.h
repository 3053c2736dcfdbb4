// Descriptor helpers (non-blocking mode, readiness tests and waits,
// write-all) and stream helpers for log and data files (reopen, whole-file
// lock, write with retry, rewrite in place).
//
// Ownership: nothing here owns a descriptor or a stream; callers open and
// close them. Only the explicit wait and write-all functions block, each
// with a time limit.
#pragma once

#include "Base/error.h"

#include <sys/types.h>

#include <cstdio>

bool setFdNonBlocking(int fd);
bool setFdBlocking(int fd);
int isFileDescriptorReadable(int fd);
int isFileDescriptorWriteable(int fd);
// ms = 0 waits without limit; 1 when ready, 0 at the time limit.
// Waits below also watch this descriptor and call the handler when it is
// readable (main thread only; the handler may end the process).
void setAwaitInterrupt(int fd, void (*handler)());
int awaitFileDescriptorReadable(int fd, uint64_t ms);
int awaitFileDescriptorWriteable(int fd, uint64_t ms);
// Sleeps ms (0: not at all) unless the interrupt handler ends the process.
void sleepUnlessInterrupted(uint64_t ms);
Error writeAllToFileDescriptor(int fd, const void *bytes, size_t count);

// One write to a descriptor that never raises SIGPIPE: sockets are written
// with MSG_NOSIGNAL, anything else with write(). Result as write().
ssize_t writeToDescriptor(int fd, const void *bytes, size_t count);

// Who is at the far end of a local socket, as the kernel recorded it when
// the peer connected: its user, group and supplementary groups (up to
// `maxPeerGroups`; the groups are left out where the system cannot tell
// them).
constexpr uint32_t maxPeerGroups = 64;
struct PeerCredentials {
  uid_t uid;
  gid_t gid;
  uint32_t groupCount;
  gid_t groups[maxPeerGroups];
};
// False for a descriptor that is no local socket or whose peer is unknown.
bool getPeerCredentials(int fd, PeerCredentials *out);

constexpr uint64_t writeAllStallLimit = 120000; // ms a stalled descriptor may stay unwriteable
constexpr uint64_t streamStallLimit = 15000;

FILE *reopenStream(FILE *stream, const char *path, const char *mode);
// Exclusive write lock on the whole file behind the stream (a record lock,
// so it excludes other processes, not other threads); waits for it.
int lockStream(FILE *stream);
int unlockStream(FILE *stream);
Error writeToStream(const void *bytes, size_t n, FILE *stream);
Error rewriteToStream(const void *bytes, size_t n, FILE *stream, int64_t offset);
