// The credentials the proxy presents to the real server.
#include "Proxy/access/auth.h"

#include "Base/base.h"
#include "Base/filesys.h"
#include "Base/logging.h"
#include "Base/valuetext.h"
#include "Proxy/config/files.h"

#include <X11/Xauth.h>
extern "C" {
#define HASXDMAUTH 1
#include <X11/Xdmcp.h>
}
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// One entry of the proxy's own, in one allocation: the host text, the name
// and the data follow the record; the display context holds the list.
struct XAuthorizationEntry {
  XAuthorizationEntry *next;
  XAuthorizationEntry *previous;
  uint16_t family;
  uint16_t displayNumber;
  uint16_t nameLength;
  uint16_t dataLength;
  uint8_t permanent;
  size_t size;
  char *host;
  char *name;
  uint8_t *data;
};

namespace {

XServerAuthorization &state() { return displayContext->serverAuthorization; }

constexpr uint16_t cookieLength = 16;

// Preferred first.
const char *const serverProtocols[] = {secureRpcName, xdmAuthorizationName, mitCookieName};

bool copyCredentials(const char *name, uint16_t nameLength, const uint8_t *data,
                     uint16_t dataLength, XCredentials *out) {
  *out = {};
  out->name = static_cast<char *>(malloc(nameLength + 1u));
  out->data = static_cast<uint8_t *>(malloc(dataLength ? dataLength : 1u));
  if (!out->name || !out->data) {
    freeXCredentials(out);
    logProblem(outOfMemoryError());
    return false;
  }
  memcpy(out->name, name, nameLength);
  out->name[nameLength] = 0;
  out->nameLength = nameLength;
  if (dataLength)
    memcpy(out->data, data, dataLength);
  out->dataLength = dataLength;
  return true;
}

void disposeAuth(Xauth *entry) {
  if (entry->data)
    explicit_bzero(entry->data, entry->data_length);
  XauDisposeAuth(entry);
}

// The best entry of an authority file for the address, as the X library
// chooses it, read from the named file (never through XAUTHORITY).
bool findBestInFile(const char *path, uint16_t family, const char *address,
                    const char *number, XCredentials *out) {
  FILE *file = path ? fopen(path, "re") : nullptr;
  if (!file)
    return false;
  size_t addressLength = strlen(address), numberLength = strlen(number);
  Xauth *best = nullptr;
  size_t bestRank = sizeof serverProtocols / sizeof *serverProtocols;
  while (Xauth *entry = XauReadAuth(file)) {
    bool addressMatches =
        family == FamilyWild || entry->family == FamilyWild ||
        (entry->family == family && entry->address_length == addressLength &&
         memcmp(entry->address, address, addressLength) == 0);
    bool numberMatches = entry->number_length == 0 ||
                         (entry->number_length == numberLength &&
                          memcmp(entry->number, number, numberLength) == 0);
    size_t rank = bestRank;
    if (addressMatches && numberMatches)
      for (size_t i = 0; i < bestRank; ++i)
        if (entry->name_length == strlen(serverProtocols[i]) &&
            memcmp(entry->name, serverProtocols[i], entry->name_length) == 0) {
          rank = i;
          break;
        }
    if (rank < bestRank) {
      if (best)
        disposeAuth(best);
      best = entry;
      bestRank = rank;
    } else {
      disposeAuth(entry);
    }
  }
  fclose(file);
  if (!best)
    return false;
  bool copied = copyCredentials(best->name, best->name_length,
                                reinterpret_cast<const uint8_t *>(best->data), best->data_length,
                                out);
  disposeAuth(best);
  return copied;
}

void store32BigEndian(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The connection's own address in an XDM-AUTHORIZATION-1 block: for TCP
// its IPv4 address and port, for a local connection the counter and the
// low bits of the process id.
void putBlockAddress(uint8_t *p, int fd, uint16_t family) {
  sockaddr_storage self{};
  socklen_t size = sizeof self;
  if (family != hostFamilyLocal && fd >= 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&self), &size) == 0) {
    if (self.ss_family == AF_INET) {
      const auto *in = reinterpret_cast<const sockaddr_in *>(&self);
      memcpy(p, &in->sin_addr, 4);
      memcpy(p + 4, &in->sin_port, 2);
      return;
    }
    if (self.ss_family == AF_INET6) {
      const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&self);
      memcpy(p, in6->sin6_addr.s6_addr + 12, 4);
      memcpy(p + 4, &in6->sin6_port, 2);
      return;
    }
  }
  store32BigEndian(p, state().localBlockCounter--);
  auto pid = static_cast<uint16_t>(getpid());
  p[4] = static_cast<uint8_t>(pid >> 8);
  p[5] = static_cast<uint8_t>(pid);
}

bool isName(const XCredentials *c, const char *name) {
  return c->name && c->nameLength == strlen(name) && memcmp(c->name, name, c->nameLength) == 0;
}

} // namespace

void setXServerAuthorization(const char *file) {
  if (!file || !*file || strcasecmp(file, "own") == 0)
    return;
  const char *absolute = getAbsoluteFilename(file);
  if (!absolute) {
    logUNE();
    return;
  }
  if (!isFileExisting(absolute)) {
    logWarning("No server authorization file %s", absolute);
    return;
  }
  free(proxy.serverAuthorizationFile);
  proxy.serverAuthorizationFile = strdup(absolute);
}

bool findServerAuthorization(const char *host, uint16_t displayNumber, uint16_t family,
                             XCredentials *out) {
  *out = {};
  if (!host)
    return false;
  char number[8];
  snprintf(number, sizeof number, "%u", displayNumber);
  if (proxy.serverAuthorizationFile &&
      findBestInFile(proxy.serverAuthorizationFile, family, host, number, out))
    return true;
  for (XAuthorizationEntry *e = state().ownEntries; e; e = e->next)
    if (e->displayNumber == displayNumber && strcasecmp(e->host, host) == 0)
      return copyCredentials(e->name, e->nameLength, e->data, e->dataLength, out);
  if (!proxy.clientAuthorizationFile || !isLocalHost(host))
    return false;
  // A local server that shares the clients' authority file.
  char own[8];
  snprintf(own, sizeof own, "%u", proxy.displayNumber);
  if (!findBestInFile(proxy.clientAuthorizationFile, hostFamilyLocal, host, own, out) &&
      !findBestInFile(proxy.clientAuthorizationFile, hostFamilyLocal, "localhost", own, out))
    return false;
  if (Error e = addXAuthorization(family, host, displayNumber, out->name, out->nameLength,
                                  out->data, out->dataLength, false))
    logProblem(e);
  return true;
}

void computeXCredentials(XCredentials *credentials, int fd, uint16_t family) {
  if (isName(credentials, xdmAuthorizationName)) {
    if (credentials->dataLength < 16) {
      explicit_bzero(credentials->data, credentials->dataLength);
      credentials->dataLength = 0;
      return;
    }
    uint8_t block[24] = {};
    memcpy(block, credentials->data, 8);
    putBlockAddress(block + 8, fd, family);
    store32BigEndian(block + 14, static_cast<uint32_t>(time(nullptr)));
    auto *sent = static_cast<uint8_t *>(malloc(sizeof block));
    if (!sent) {
      explicit_bzero(block, sizeof block);
      logProblem(outOfMemoryError());
      explicit_bzero(credentials->data, credentials->dataLength);
      credentials->dataLength = 0;
      return;
    }
    XdmcpWrap(block, credentials->data + 8, sent, sizeof block);
    explicit_bzero(block, sizeof block);
    explicit_bzero(credentials->data, credentials->dataLength);
    free(credentials->data);
    credentials->data = sent;
    credentials->dataLength = sizeof block;
  } else if (isName(credentials, secureRpcName)) {
    // No Secure RPC here to make a DES credential with.
    logWarning("%s credentials cannot be made on this system", secureRpcName);
    explicit_bzero(credentials->data, credentials->dataLength);
    credentials->dataLength = 0;
  }
}

bool getServerAuthorization(const char *host, uint16_t displayNumber, uint16_t family, int fd,
                            XCredentials *out) {
  if (!findServerAuthorization(host, displayNumber, family, out))
    return false;
  computeXCredentials(out, fd, family);
  return true;
}

Error addXAuthorization(uint16_t family, const char *host, uint16_t displayNumber,
                        const char *name, uint16_t nameLength, const uint8_t *data,
                        uint16_t dataLength, bool permanent) {
  size_t hostLength = strlen(host ? host : "");
  size_t size = sizeof(XAuthorizationEntry) + hostLength + 1 + nameLength + dataLength;
  auto *e = static_cast<XAuthorizationEntry *>(calloc(1, size));
  if (!e)
    return outOfMemoryError();
  e->family = family;
  e->displayNumber = displayNumber;
  e->nameLength = nameLength;
  e->dataLength = dataLength;
  e->permanent = permanent;
  e->size = size;
  e->host = reinterpret_cast<char *>(e + 1);
  memcpy(e->host, host ? host : "", hostLength);
  e->name = e->host + hostLength + 1;
  memcpy(e->name, name, nameLength);
  e->data = reinterpret_cast<uint8_t *>(e->name + nameLength);
  if (dataLength)
    memcpy(e->data, data, dataLength);
  List<XAuthorizationEntry>::append(state().ownEntries, e);
  return nullptr;
}

void resetXServerAuthorization() {
  while (XAuthorizationEntry *e = state().ownEntries) {
    List<XAuthorizationEntry>::unlink(state().ownEntries, e);
    size_t size = e->size;
    explicit_bzero(e, size);
    free(e);
  }
  state() = XServerAuthorization{};
}

void removeTemporaryAuthorizations() {
  for (XAuthorizationEntry *e = state().ownEntries, *next; e; e = next) {
    next = e->next;
    if (e->permanent)
      continue;
    List<XAuthorizationEntry>::unlink(state().ownEntries, e);
    size_t size = e->size;
    explicit_bzero(e, size);
    free(e);
  }
}

Error newXAuthorizationCookie(XCredentials *out) {
  uint8_t data[cookieLength];
  size_t got = 0;
  while (got < sizeof data) {
    ssize_t n = getrandom(data + got, sizeof data - got, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return newError("No random bytes for a cookie: %s", describeErrno(errno));
    got += static_cast<size_t>(n);
  }
  bool copied = copyCredentials(mitCookieName, static_cast<uint16_t>(strlen(mitCookieName)), data,
                                sizeof data, out);
  explicit_bzero(data, sizeof data);
  return copied ? nullptr : outOfMemoryError();
}

Error writeXAuthorizationFile(const char *path, uint16_t family, const char *host,
                              uint16_t displayNumber, const XCredentials *credentials) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return newError("Can't create file '%s': %s", path, describeErrno(errno));
  // Owner only, also for a file that was there already.
  if (fchmod(fd, 0600) != 0) {
    int error = errno;
    close(fd);
    return newError("Can't create file '%s': %s", path, describeErrno(error));
  }
  FILE *file = fdopen(fd, "w");
  if (!file) {
    int error = errno;
    close(fd);
    return newError("Can't write file '%s': %s", path, describeErrno(error));
  }
  char number[8];
  snprintf(number, sizeof number, "%u", displayNumber);
  Xauth entry{};
  entry.family = family;
  entry.address = const_cast<char *>(host);
  entry.address_length = static_cast<unsigned short>(strlen(host));
  entry.number = number;
  entry.number_length = static_cast<unsigned short>(strlen(number));
  entry.name = credentials->name;
  entry.name_length = credentials->nameLength;
  entry.data = reinterpret_cast<char *>(credentials->data);
  entry.data_length = credentials->dataLength;
  bool written = XauWriteAuth(file, &entry) != 0;
  int error = errno;
  if (fclose(file) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written)
    return newError("Can't write file '%s': %s", path, describeErrno(error));
  return nullptr;
}

namespace {

constexpr const char *generatedFilePrefix = "serverauth";

// "serverauth-<display>-<pid>-", the part of a generated file's name before
// its unique suffix.
void generatedFileStem(char *stem, size_t size, unsigned ownDisplay, long pid) {
  snprintf(stem, size, "%s-%u-%ld-", generatedFilePrefix, ownDisplay, pid);
}

} // namespace

unsigned removeStaleXAuthorizationFiles(unsigned ownDisplay) {
  const char *directory = getProgramTemporaryDir();
  DIR *dir = opendir(directory);
  if (!dir)
    return 0;
  char head[64];
  int headLength = snprintf(head, sizeof head, "%s-%u-", generatedFilePrefix, ownDisplay);
  unsigned removed = 0;
  while (dirent *entry = readdir(dir)) {
    const char *name = entry->d_name;
    if (strncmp(name, head, static_cast<size_t>(headLength)) != 0)
      continue;
    char *end = nullptr;
    long pid = strtol(name + headLength, &end, 10);
    // The process that made it must be gone: a proxy on the display that
    // still runs keeps its file.
    if (pid <= 0 || !end || *end != '-' || pid == getpid() || kill(static_cast<pid_t>(pid), 0) == 0 ||
        errno != ESRCH)
      continue;
    char path[pathSize];
    struct stat status;
    if (snprintf(path, sizeof path, "%s/%s", directory, name) >= static_cast<int>(sizeof path) ||
        lstat(path, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid())
      continue;
    if (unlink(path) == 0) {
      logStep("Removed stale authorization file %s", path);
      ++removed;
    }
  }
  closedir(dir);
  return removed;
}

Error newXAuthorizationFile(unsigned displayNumber, unsigned ownDisplay, char *path) {
  char stem[64];
  generatedFileStem(stem, sizeof stem, ownDisplay, static_cast<long>(getpid()));
  if (Error e = locateFile(stem, fileKindTemporary, path))
    return e;
  XCredentials cookie{};
  Error e = newXAuthorizationCookie(&cookie);
  const char *host = getHostname();
  auto number = static_cast<uint16_t>(displayNumber);
  if (!e)
    e = writeXAuthorizationFile(path, hostFamilyLocal, host, number, &cookie);
  if (!e)
    e = addXAuthorization(hostFamilyLocal, host, number, cookie.name, cookie.nameLength,
                          cookie.data, cookie.dataLength, true);
  freeXCredentials(&cookie);
  if (e) {
    unlink(path);
    return e;
  }
  snprintf(state().generatedFile, sizeof state().generatedFile, "%s", path);
  return nullptr;
}

const char *getGeneratedAuthorizationFile() {
  return state().generatedFile[0] ? state().generatedFile : nullptr;
}
