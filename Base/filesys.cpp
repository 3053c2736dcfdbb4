#include "Base/filesys.h"

#include "Base/valuetext.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool fits(int written, size_t size) { return written >= 0 && static_cast<size_t>(written) < size; }

// Whole writes, retried after interruptions and short writes.
bool writeAll(int fd, const char *data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

ssize_t readSome(int fd, char *data, size_t n) {
  ssize_t r;
  do
    r = read(fd, data, n);
  while (r < 0 && errno == EINTR);
  return r;
}

std::string joined(const char *dir, const char *name) {
  std::string path(dir);
  if (path.empty() || path.back() != '/')
    path += '/';
  return path + name;
}

bool isDotEntry(const char *name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// Applies the name rules into buffer; false when the result does not fit.
bool absoluteInto(const char *name, char *buffer, size_t size) {
  int n;
  if (name[0] == '/')
    n = snprintf(buffer, size, "%s", name);
  else if (name[0] == '~' && name[1] == '/') {
    const char *home = getenv("HOME");
    n = snprintf(buffer, size, "%s%s", home ? home : "/", name + 1);
  } else if (name[0] == '.' && name[1] == '/')
    n = snprintf(buffer, size, "%s%s", getCurrentDir(), name + 2);
  else
    n = snprintf(buffer, size, "%s%s", getCurrentDir(), name);
  return fits(n, size);
}

} // namespace

// ===========================================================================
// Files and names

int isFileExisting(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

int isFilenamePipe(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
}

uint64_t getFileSize(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

int64_t sizeDifferenceInPercentage(uint64_t a, uint64_t b) {
  if (a == 0)
    return 0;
  return static_cast<int64_t>(static_cast<unsigned __int128>(b) * 100 / a) - 100;
}

const char *changeFilenameSuffix(const char *name, const char *suffix) {
  static char text[fileNameSize];
  const char *dot = strrchr(name, '.');
  if (dot && strchr(dot, '/'))
    dot = nullptr; // the '.' belongs to a directory name
  size_t keep = dot ? static_cast<size_t>(dot - name) : strlen(name);
  snprintf(text, sizeof text, "%.*s.%s", static_cast<int>(std::min(keep, sizeof text)), name,
           suffix);
  return text;
}

const char *getAbsoluteFilename(const char *name) {
  static char text[fileNameSize];
  return absoluteInto(name, text, sizeof text) ? text : nullptr;
}

bool makeDirectoryAbsolute(const char *directory, char *buffer, size_t size) {
  if (size < 2)
    return false;
  bool whole = absoluteInto(directory, buffer, size);
  size_t n = strlen(buffer);
  if (n == 0 || buffer[n - 1] != '/') {
    if (n + 1 >= size) {
      buffer[size - 2] = '/';
      return false;
    }
    buffer[n] = '/';
    buffer[n + 1] = 0;
  }
  return whole;
}

const char *getCurrentDir() {
  static char text[fileNameSize];
  if (!getcwd(text, sizeof text - 1))
    return "/";
  size_t n = strlen(text);
  if (n == 0 || text[n - 1] != '/') {
    text[n] = '/';
    text[n + 1] = 0;
  }
  return text;
}

const char *getDirOfPath(const char *path) {
  const char *slash = strrchr(path, '/');
  size_t n = slash ? static_cast<size_t>(slash - path) + 1 : strlen(path);
  char *text = newTempString(n + 1);
  memcpy(text, path, n);
  text[n] = 0;
  return text;
}

const char *directoryOfPath(const char *path) {
  static char text[fileNameSize];
  const char *slash = strrchr(path, '/');
  if (!slash)
    return ".";
  if (slash == path)
    return "/";
  size_t n = std::min(static_cast<size_t>(slash - path), sizeof text - 1);
  memcpy(text, path, n);
  text[n] = 0;
  return text;
}

const char *quoteFilename(const char *name) {
  if (!strchr(name, ' '))
    return name;
  size_t n = strlen(name);
  if (n + 3 > tempRingUsable)
    return name;
  char *text = newTempString(n + 3);
  snprintf(text, n + 3, "\"%s\"", name);
  return text;
}

const char *string2filename(const char *text) {
  static char name[fileNameSize];
  size_t i = 0;
  for (; text[i] && i < sizeof name - 1; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    name[i] = (isalnum(c) && c < 0x80) || c == '-' || c == '+' || c == '.' || c == '_'
                  ? static_cast<char>(c)
                  : '_';
  }
  name[i] = 0;
  return name;
}

const char *bytes2string(uint64_t number) {
  static char text[24];
  snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(number));
  return text;
}

uint64_t string2bytes(const char *text) {
  while (*text == ' ' || *text == '\t')
    ++text;
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    unsigned digit = static_cast<unsigned>(*text - '0');
    if (value > (UINT64_MAX - digit) / 10)
      return UINT64_MAX; // too large: the largest, not a wrapped small number
    value = value * 10 + digit;
  }
  return value;
}

char *resolveString(const char *format, int number, time_t seconds, char *out) {
  char expanded[fileNameSize];
  char *p = expanded, *end = expanded + sizeof expanded;
  *p = 0;
  for (const char *f = format; *f && p < end - 1;) {
    if (f[0] == '%' && f[1] == '%') {
      p = sxprintf(p, end, "%%%%");
      f += 2;
      continue;
    }
    if (f[0] == '%') {
      const char *d = f + 1;
      while ((*d >= '0' && *d <= '9') || *d == '.' || *d == '-')
        ++d;
      if ((*d == 'n' || *d == 'N') && d - f < 20) {
        // Only digits, '.' and '-' come between: a valid integer conversion.
        char directive[24];
        snprintf(directive, sizeof directive, "%.*sd", static_cast<int>(d - f), f);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        char numberText[fileNameSize];
        snprintf(numberText, sizeof numberText, directive, number);
#pragma GCC diagnostic pop
        p = sxprintf(p, end, "%s", numberText);
        f = d + 1;
        continue;
      }
    }
    *p++ = *f++;
    *p = 0;
  }
  tm local{};
  localtime_r(&seconds, &local);
  if (strftime(out, fileNameSize, expanded, &local) == 0)
    out[0] = 0;
  return out;
}

char *resolveFilename(const char *format, int number, time_t seconds, char *out) {
  const char *absolute = getAbsoluteFilename(format);
  if (!absolute) {
    out[0] = 0;
    return out;
  }
  char copy[fileNameSize];
  snprintf(copy, sizeof copy, "%s", absolute);
  return resolveString(copy, number, seconds, out);
}

const char *resolveSearchPath(const char *list) {
  static char found[fileNameSize];
  const char *p = list;
  while (*p) {
    std::string item;
    if (*p == '"') {
      const char *close = strchr(p + 1, '"');
      const char *stop = close ? close : p + strlen(p);
      item.assign(p + 1, static_cast<size_t>(stop - p - 1));
      p = close ? close + 1 : stop;
      while (*p && *p != ':')
        ++p;
    } else {
      const char *stop = strchrnul(p, ':');
      item.assign(p, static_cast<size_t>(stop - p));
      p = stop;
    }
    if (*p == ':')
      ++p;
    struct stat st;
    if (!item.empty() && item.size() < sizeof found && stat(item.c_str(), &st) == 0) {
      snprintf(found, sizeof found, "%s", item.c_str());
      return found;
    }
  }
  return nullptr;
}

int expandFilePattern(const char *pattern, PathSink add, Word data) {
  if (strcmp(pattern, "-") == 0)
    return add(data, pattern);
  const char *absolute = getAbsoluteFilename(pattern);
  if (!absolute)
    return add(data, pattern);
  glob_t found{};
  int r = glob(absolute, 0, nullptr, &found);
  int ok = 1;
  if (r != 0 || found.gl_pathc == 0)
    ok = add(data, pattern);
  else
    for (size_t i = 0; ok && i < found.gl_pathc; ++i)
      ok = add(data, found.gl_pathv[i]);
  globfree(&found);
  return ok ? 1 : 0;
}

Error copyFile(const char *source, const char *destination) {
  bool fromStdin = strcmp(source, "-") == 0;
  bool toStdout = strcmp(destination, "-") == 0;
  int in = fromStdin ? 0 : open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return newError("Can't read file '%s': %s", source, describeErrno(errno));
  int out = toStdout ? 1 : open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    Error e = newError("Can't write file '%s': %s", destination, describeErrno(errno));
    if (!fromStdin)
      close(in);
    return e;
  }
  Error e = nullptr;
  std::vector<char> block(copyBlockSize);
  for (;;) {
    ssize_t n = readSome(in, block.data(), block.size());
    if (n < 0) {
      e = newError("Can't read file '%s': %s", source, describeErrno(errno));
      break;
    }
    if (n == 0)
      break;
    if (!writeAll(out, block.data(), static_cast<size_t>(n))) {
      e = newError("Can't write file '%s': %s", destination, describeErrno(errno));
      break;
    }
  }
  if (!fromStdin)
    close(in);
  // A failing close can be the first sign of a full disk.
  if (!toStdout && close(out) != 0 && !e)
    e = newError("Can't write file '%s': %s", destination, describeErrno(errno));
  return e;
}

Error createGhostFile(const char *path, uint64_t size, time_t modified) {
  bool toStdout = strcmp(path, "-") == 0;
  int fd = toStdout ? 1 : open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return newError("Can't write file '%s': %s", path, describeErrno(errno));
  Error e = nullptr;
  if (size > 0) {
    if (size - 1 > static_cast<uint64_t>(INT64_MAX) ||
        lseek(fd, static_cast<off_t>(size - 1), SEEK_SET) < 0)
      e = newError("Can't seek to %llu in file '%s': %s",
                    static_cast<unsigned long long>(size - 1), path, describeErrno(errno));
    else if (!writeAll(fd, "X", 1))
      e = newError("Can't write file '%s': %s", path, describeErrno(errno));
  }
  if (!toStdout && close(fd) != 0 && !e)
    e = newError("Can't write file '%s': %s", path, describeErrno(errno));
  if (e) {
    if (!toStdout)
      unlink(path);
    return e;
  }
  if (modified && !toStdout) {
    timeval times[2] = {{modified, 0}, {modified, 0}};
    if (utimes(path, times) != 0)
      return newError("Can't set timestamp for ghost file '%s': %s", path, describeErrno(errno));
  }
  return nullptr;
}

Error checkLargeFileSupport() {
  // Two marks, one at the end of the first GiB and one at the end of the
  // second, so that the second read proves offsets beyond 2^31 work.
  constexpr off_t step = 1073741823;
  char path[] = "/tmp/zelvo-largefile-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0)
    return newError("Can't open file '%s': %s", path, describeErrno(errno));
  close(fd);
  Error e = createGhostFile(path, 2 * (static_cast<uint64_t>(step) + 1), 0);
  if (e) {
    unlink(path);
    return e;
  }
  fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0 || pwrite(fd, "X", 1, step) != 1) {
    e = newError("Can't write file '%s': %s", path, describeErrno(errno));
    if (fd >= 0)
      close(fd);
    unlink(path);
    return e;
  }
  close(fd);
  FILE *stream = fopen(path, "re");
  if (!stream) {
    e = newError("Can't open file '%s': %s", path, describeErrno(errno));
    unlink(path);
    return e;
  }
  fd = fileno(stream);
  char byte = 0;
  if (lseek(fd, step, SEEK_CUR) < 0)
    e = newError("Can't seek to %u in file '%s': %s", static_cast<unsigned>(step), path,
                  describeErrno(errno));
  else if (readSome(fd, &byte, 1) != 1)
    e = newError("Can't read file '%s': %s", path, describeErrno(errno));
  else if (byte != 'X')
    e = newError("No X");
  else if (lseek(fd, step, SEEK_CUR) < 0)
    e = newError("Can't seek to %u in file '%s': %s", static_cast<unsigned>(step), path,
                  describeErrno(errno));
  else {
    int c = fgetc(stream);
    if (c == EOF)
      e = newError("Can't read file '%s': %s", path, describeErrno(errno ? errno : EIO));
    else if (c != 'X')
      e = newError("No X");
  }
  fclose(stream);
  unlink(path);
  return e;
}

Error toLogfile(const char *path, const char *format, ...) {
  bool toStdout = strcmp(path, "-") == 0;
  if (toStdout)
    fflush(stdout);
  int fd = toStdout ? 1 : open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    return newError("Can't write file '%s': %s", path, describeErrno(errno));
  char line[4096];
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  size_t n = strftime(line, sizeof line, "[%b.%d %H:%M] ", &local);
  va_list args;
  va_start(args, format);
  int w = vsnprintf(line + n, sizeof line - n - 1, format, args);
  va_end(args);
  n = w < 0 ? n : std::min(n + static_cast<size_t>(w), sizeof line - 2);
  line[n++] = '\n';
  // An open-file-description lock: closing this descriptor does not drop the
  // locks the log holds on the same file through its own descriptor.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_CUR;
  bool locked = false;
  while (!(locked = fcntl(fd, F_OFD_SETLKW, &lock) == 0) && errno == EINTR) {
  }
  Error e = writeAll(fd, line, n)
                ? nullptr
                : newError("Can't write file '%s': %s", path, describeErrno(errno));
  if (locked) {
    lock.l_type = F_UNLCK;
    fcntl(fd, F_OFD_SETLK, &lock);
  }
  if (!toStdout)
    close(fd);
  return e;
}

// ===========================================================================
// Directories

int isDirectoryExisting(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int isDirectoryEmpty(const char *path) {
  DIR *dir = opendir(path);
  if (!dir)
    return 0;
  int empty = 1;
  while (dirent *entry = readdir(dir))
    if (!isDotEntry(entry->d_name)) {
      empty = 0;
      break;
    }
  closedir(dir);
  return empty;
}

const char *returnFilenameInDirectory(const char *path) {
  static char name[fileNameSize];
  DIR *dir = opendir(path);
  if (!dir)
    return nullptr;
  const char *found = nullptr;
  while (dirent *entry = readdir(dir)) {
    if (isDotEntry(entry->d_name))
      continue;
    snprintf(name, sizeof name, "%s", entry->d_name);
    found = name;
    break;
  }
  closedir(dir);
  return found;
}

Error deleteAllFilesInDirectory(const char *path) {
  DIR *dir = opendir(path);
  if (!dir)
    return newError("Can't open directory '%s': %s", path, describeErrno(errno));
  Error e = nullptr;
  while (dirent *entry = readdir(dir)) {
    if (isDotEntry(entry->d_name))
      continue;
    std::string file = joined(path, entry->d_name);
    struct stat st;
    if (lstat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
      continue;
    if (unlink(file.c_str()) != 0 && !e)
      e = newError("Can't remove file '%s': %s", file.c_str(), describeErrno(errno));
  }
  closedir(dir);
  return e;
}

void getDirectoryTime(const char *path, uint32_t *changes, uint32_t *lastAccess) {
  *changes = 0;
  *lastAccess = 0;
  DIR *dir = opendir(path);
  if (!dir)
    return;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    struct stat st;
    if (stat(joined(path, entry->d_name).c_str(), &st) != 0)
      continue;
    *changes += static_cast<uint32_t>(st.st_ctime) + static_cast<uint32_t>(st.st_mtime);
    if (static_cast<uint32_t>(st.st_atime) > *lastAccess)
      *lastAccess = static_cast<uint32_t>(st.st_atime);
  }
  closedir(dir);
}

Error createRandomDirectory(const char *parent, const char *prefix, const char **name) {
  static char path[fileNameSize];
  static const char letters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  size_t n = strlen(parent);
  const char *between = n && parent[n - 1] == '/' ? "" : "/";
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Unpredictable, so that nobody can prepare the name in a shared directory.
    unsigned char random[8];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
      return newError("%s", describeErrno(errno));
    char tail[9];
    for (int i = 0; i < 8; ++i)
      tail[i] = letters[random[i] % (sizeof letters - 1)];
    tail[8] = 0;
    if (!fits(snprintf(path, sizeof path, "%s%s%s%s", parent, between, prefix, tail),
              sizeof path))
      return newError("%s", describeErrno(ENAMETOOLONG));
    if (mkdir(path, 0700) == 0) {
      *name = path;
      return nullptr;
    }
    if (errno != EEXIST)
      return newError("%s", describeErrno(errno));
  }
  return newError("%s", describeErrno(EEXIST));
}

Error copyDirectoryTree(const char *source, const char *destination) {
  struct stat st;
  if (stat(destination, &st) != 0 && mkdir(destination, 0777) != 0)
    return newError("Can't copy directory from '%s' to '%s': %s", source, destination,
                     describeErrno(errno));
  DIR *dir = opendir(source);
  if (!dir)
    return newError("Can't open directory '%s': %s", source, describeErrno(errno));
  Error e = nullptr;
  while (!e) {
    dirent *entry = readdir(dir);
    if (!entry)
      break;
    if (isDotEntry(entry->d_name))
      continue;
    std::string from = joined(source, entry->d_name), to = joined(destination, entry->d_name);
    if (lstat(from.c_str(), &st) != 0)
      e = newError("Can't read file '%s': %s", from.c_str(), describeErrno(errno));
    else if (S_ISDIR(st.st_mode))
      e = copyDirectoryTree(from.c_str(), to.c_str());
    else if (S_ISLNK(st.st_mode)) {
      char target[fileNameSize];
      ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
      if (n < 0)
        e = newError("Can't read file '%s': %s", from.c_str(), describeErrno(errno));
      else {
        target[n] = 0;
        if (symlink(target, to.c_str()) != 0)
          e = newError("Can't write file '%s': %s", to.c_str(), describeErrno(errno));
      }
    } else if (S_ISREG(st.st_mode))
      e = copyFile(from.c_str(), to.c_str());
    // Pipes, sockets and devices are no data to copy (reading a pipe would block).
  }
  closedir(dir);
  return e;
}

Error removeDirectoryTree(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (unlink(path) != 0)
      return newError("Can't remove file '%s': %s", path, describeErrno(errno));
    return nullptr;
  }
  DIR *dir = opendir(path);
  if (!dir)
    return newError("Can't open directory '%s': %s", path, describeErrno(errno));
  Error e = nullptr;
  while (!e) {
    dirent *entry = readdir(dir);
    if (!entry)
      break;
    if (!isDotEntry(entry->d_name))
      e = removeDirectoryTree(joined(path, entry->d_name).c_str());
  }
  closedir(dir);
  if (!e && rmdir(path) != 0)
    e = newError("Can't remove directory '%s': %s", path, describeErrno(errno));
  return e;
}

// ===========================================================================
// Host and platform

const char *getHostname() {
  static char name[hostnameSize];
  static bool known;
  if (!known) {
    known = true;
    if (gethostname(name, sizeof name - 1) != 0 || !name[0])
      snprintf(name, sizeof name, "UNSET");
    name[sizeof name - 1] = 0;
  }
  return name;
}

namespace {

bool isLoopbackOrOwnAddress(const sockaddr *address) {
  if (address->sa_family == AF_INET) {
    in_addr a = reinterpret_cast<const sockaddr_in *>(address)->sin_addr;
    if ((ntohl(a.s_addr) >> 24) == 127)
      return true;
  } else if (address->sa_family == AF_INET6) {
    const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a))
      return true;
    if (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127)
      return true;
  } else
    return false;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0)
    return false;
  bool own = false;
  for (ifaddrs *i = list; i && !own; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != address->sa_family)
      continue;
    if (address->sa_family == AF_INET)
      own = reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr ==
            reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr;
    else
      own = memcmp(&reinterpret_cast<sockaddr_in6 *>(i->ifa_addr)->sin6_addr,
                   &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr,
                   sizeof(in6_addr)) == 0;
  }
  freeifaddrs(list);
  return own;
}

} // namespace

int isLocalHost(const char *host) {
  if (!host || !*host)
    return 0;
  const char *own = getHostname();
  if (strcasecmp(host, own) == 0 || strcasecmp(host, "localhost") == 0)
    return 1;
  // The host's own name-service entry: its name, aliases and addresses.
  hostent entry, *result = nullptr;
  std::vector<char> storage(16384);
  int error = 0;
  if (gethostbyname_r(own, &entry, storage.data(), storage.size(), &result, &error) == 0 &&
      result) {
    if (result->h_name && strcasecmp(host, result->h_name) == 0)
      return 1;
    for (char **alias = result->h_aliases; alias && *alias; ++alias)
      if (strcasecmp(host, *alias) == 0)
        return 1;
    unsigned char address[sizeof(in6_addr)];
    if (inet_pton(result->h_addrtype, host, address) == 1)
      for (char **a = result->h_addr_list; a && *a; ++a)
        if (memcmp(*a, address, static_cast<size_t>(result->h_length)) == 0)
          return 1;
  }
  // Loopback and this machine's own interface addresses are local too (the
  // name-service entry often gives only 127.0.1.1).
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET, host, &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return isLoopbackOrOwnAddress(reinterpret_cast<sockaddr *>(&v4));
  }
  if (inet_pton(AF_INET6, host, &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return isLoopbackOrOwnAddress(reinterpret_cast<sockaddr *>(&v6));
  }
  return 0;
}

const char *getProgramTarget() {
#if defined(__linux__)
#define ZELVO_SYSTEM "Linux"
#else
#define ZELVO_SYSTEM "Unix"
#endif
#if defined(__x86_64__)
#define ZELVO_MACHINE "x86_64"
#elif defined(__aarch64__)
#define ZELVO_MACHINE "aarch64"
#elif defined(__i386__)
#define ZELVO_MACHINE "i686"
#else
#define ZELVO_MACHINE "unknown"
#endif
  return ZELVO_SYSTEM " (" ZELVO_MACHINE ")";
}

namespace {
const utsname *systemIdentification() {
  static utsname record;
  static int state; // 0 unread, 1 read, -1 failed
  if (state == 0)
    state = uname(&record) == 0 ? 1 : -1;
  return state == 1 ? &record : nullptr;
}
} // namespace

const char *getPlatformName() {
  // Both fields hold at most their size less the terminator; the precision
  // says so to the formatter, and the buffer holds both in full.
  constexpr int fieldLength = sizeof(utsname::sysname) - 1;
  static_assert(sizeof(utsname::machine) == sizeof(utsname::sysname));
  static char name[2 * fieldLength + 4];
  const utsname *u = systemIdentification();
  if (!u)
    return getProgramTarget();
  snprintf(name, sizeof name, "%.*s (%.*s)", fieldLength, u->sysname, fieldLength, u->machine);
  return name;
}

const char *getPlatformVersion() {
  const utsname *u = systemIdentification();
  return u && u->release[0] ? u->release : "?";
}

time_t getSystemBootTime() {
  FILE *f = fopen("/proc/stat", "re");
  if (!f)
    return 0;
  char line[256];
  long long boot = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "btime %lld", &boot) == 1)
      break;
  fclose(f);
  return boot > 0 ? static_cast<time_t>(boot) : 0;
}

uint32_t getBuildNumber(const char *date) {
  static const char months[] = "janfebmaraprmayjunjulaugsepoctnovdec";
  if (!date || strlen(date) < 11)
    return 0;
  unsigned month = 0;
  for (unsigned m = 0; m < 12; ++m)
    if (strncasecmp(months + 3 * m, date, 3) == 0)
      month = m + 1;
  unsigned day = static_cast<unsigned>(strtoul(date + 4, nullptr, 10));
  unsigned year = static_cast<unsigned>(strtoul(date + 7, nullptr, 10));
  return year * 10000 + month * 100 + day;
}

int compareVersionString(const char *a, const char *b) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (*a && *b) {
    if (isDigit(*a) && isDigit(*b)) {
      // Compared as digit strings, so that no number is too long.
      while (*a == '0' && isDigit(a[1]))
        ++a;
      while (*b == '0' && isDigit(b[1]))
        ++b;
      const char *ea = a, *eb = b;
      while (isDigit(*ea))
        ++ea;
      while (isDigit(*eb))
        ++eb;
      if (ea - a != eb - b)
        return ea - a < eb - b ? -1 : 1;
      if (int c = strncmp(a, b, static_cast<size_t>(ea - a)))
        return c < 0 ? -1 : 1;
      a = ea;
      b = eb;
      continue;
    }
    int ca = tolower(static_cast<unsigned char>(*a));
    int cb = tolower(static_cast<unsigned char>(*b));
    if (ca != cb)
      return ca - cb;
    ++a;
    ++b;
  }
  auto counts = [](const char *rest) {
    for (; *rest; ++rest)
      if (*rest != '0' && *rest != '.' && !isspace(static_cast<unsigned char>(*rest)))
        return true;
    return false;
  };
  if (*a)
    return counts(a) ? 1 : 0;
  if (*b)
    return counts(b) ? -1 : 0;
  return 0;
}
