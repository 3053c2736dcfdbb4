#include "Base/fd.h"

#include "Base/logging.h"
#include "Base/orders.h"
#include "Base/valuetext.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

// One call for what would take reading and writing the status flags: a
// connection's set-up pays it for both its sockets.
bool changeStatusFlags(int fd, bool nonBlocking) {
  int on = nonBlocking ? 1 : 0;
  if (ioctl(fd, FIONBIO, &on) == 0)
    return true;
  logError("fcntl(O_NONBLOCK) failed: %s", describeErrno(errno));
  return false;
}

int interruptFd = -1;
void (*interruptHandler)();

int pollOnce(int fd, short events, int timeout) {
  struct pollfd p {};
  p.fd = fd;
  p.events = events;
  int n = poll(&p, 1, timeout);
  return n > 0 && (p.revents & (events | POLLERR | POLLHUP | POLLNVAL)) ? 1 : n < 0 ? -1 : 0;
}

// The time limit is a monotonic deadline, so neither a signal nor a return
// from the interrupt handler stretches it. The interrupt descriptor (the
// main thread's signal pipe) is watched too, so that an exit asked for by a
// signal can end any of these waits; a handler that returns lets the wait
// go on. fd < 0 waits for the time limit or the exit only.
int awaitFd(int fd, short events, uint64_t ms) {
  uint64_t end = ms == 0 ? 0 : getMonotonicMilliseconds() + ms;
  for (;;) {
    int timeout = -1;
    if (end) {
      uint64_t now = getMonotonicMilliseconds();
      if (now >= end)
        return 0;
      timeout = end - now > 0x7fffffff ? 0x7fffffff : static_cast<int>(end - now);
    }
    struct pollfd p[2] = {{fd, events, 0}, {interruptFd, POLLIN, 0}};
    int n = poll(p, interruptFd >= 0 && interruptHandler ? 2 : 1, timeout);
    if (n < 0) {
      if (errno != EINTR)
        return 0;
      continue;
    }
    if (n == 0)
      return 0;
    if (p[0].revents & (events | POLLERR | POLLHUP | POLLNVAL))
      return 1;
    if (p[1].revents)
      interruptHandler(); // may not return
  }
}

// Record locks are retried while interrupted; EAGAIN and EACCES are what
// some file systems answer while another holder is busy, so those are
// retried too, but only for a while, so that a file system without locks
// cannot make the log spin for ever.
int setWholeFileLock(FILE *stream, short type) {
  int fd = stream ? fileno(stream) : -1;
  if (fd < 0)
    return 0;
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  for (int busy = 0; busy < 2000;) {
    if (fcntl(fd, F_SETLKW, &lock) == 0)
      return 1;
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EACCES)
      return 0;
    ++busy;
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return 0;
}

} // namespace

bool setFdNonBlocking(int fd) { return changeStatusFlags(fd, true); }
bool setFdBlocking(int fd) { return changeStatusFlags(fd, false); }

int isFileDescriptorReadable(int fd) { return pollOnce(fd, POLLIN, 0) > 0; }
int isFileDescriptorWriteable(int fd) { return pollOnce(fd, POLLOUT, 0) > 0; }
int awaitFileDescriptorReadable(int fd, uint64_t ms) { return awaitFd(fd, POLLIN, ms); }
int awaitFileDescriptorWriteable(int fd, uint64_t ms) { return awaitFd(fd, POLLOUT, ms); }
void sleepUnlessInterrupted(uint64_t ms) {
  if (ms)
    awaitFd(-1, 0, ms);
}

ssize_t writeToDescriptor(int fd, const void *bytes, size_t count) {
  ssize_t n = send(fd, bytes, count, MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK)
    n = write(fd, bytes, count);
  return n;
}

Error writeAllToFileDescriptor(int fd, const void *bytes, size_t count) {
  const char *p = static_cast<const char *>(bytes);
  size_t left = count;
  while (left > 0) {
    ssize_t n = writeToDescriptor(fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    int error = n < 0 ? errno : EAGAIN;
    if (error == EINTR)
      continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (awaitFileDescriptorWriteable(fd, writeAllStallLimit))
        continue;
      error = ETIMEDOUT;
    }
    return newError("Can't write %u bytes to fd %d: %s", static_cast<unsigned>(left), fd,
                     describeErrno(error));
  }
  return nullptr;
}

FILE *reopenStream(FILE *stream, const char *path, const char *mode) {
  if (!stream || !path || !mode)
    return nullptr;
  // Check first, so that a path that cannot be opened leaves the stream as it was.
  FILE *check = fopen(path, mode);
  if (!check)
    return nullptr;
  fclose(check);
  return freopen(path, mode, stream);
}

int lockStream(FILE *stream) { return setWholeFileLock(stream, F_WRLCK); }
int unlockStream(FILE *stream) { return setWholeFileLock(stream, F_UNLCK); }

Error writeToStream(const void *bytes, size_t n, FILE *stream) {
  const char *p = static_cast<const char *>(bytes);
  size_t left = n;
  while (left > 0) {
    size_t written = fwrite(p, 1, left, stream);
    p += written;
    left -= written;
    if (left == 0)
      break;
    int error = errno;
    if (!ferror(stream) || (error != EAGAIN && error != EWOULDBLOCK && error != EINTR))
      return newError("Can't write %u bytes: %s", static_cast<unsigned>(left),
                       describeErrno(error));
    clearerr(stream);
    if (error != EINTR && !awaitFileDescriptorWriteable(fileno(stream), streamStallLimit))
      return newError("Can't write for 15 seconds");
  }
  return nullptr;
}

Error rewriteToStream(const void *bytes, size_t n, FILE *stream, int64_t offset) {
  if (fflush(stream) != 0)
    return newError("Can't update file content: %s", describeErrno(errno));
  off_t position = ftello(stream);
  if (position < 0 || fseeko(stream, static_cast<off_t>(offset), SEEK_SET) != 0)
    return newError("Can't update file content: %s", describeErrno(errno));
  bool ok = !writeToStream(bytes, n, stream) && fflush(stream) == 0;
  int error = errno;
  if (fseeko(stream, position, SEEK_SET) != 0 && ok) {
    error = errno;
    ok = false;
  }
  return ok ? nullptr : newError("Can't update file content: %s", describeErrno(error));
}

void setAwaitInterrupt(int fd, void (*handler)()) {
  interruptFd = fd;
  interruptHandler = handler;
}

bool getPeerCredentials(int fd, PeerCredentials *out) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials || credentials.pid == 0)
    return false;
  out->uid = credentials.uid;
  out->gid = credentials.gid;
  out->groupCount = 0;
#ifdef SO_PEERGROUPS
  socklen_t groupBytes = sizeof out->groups;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, out->groups, &groupBytes) == 0)
    out->groupCount = static_cast<uint32_t>(groupBytes / sizeof(gid_t));
#endif
  return true;
}
