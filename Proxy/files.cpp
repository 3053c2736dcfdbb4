#include "Proxy/files.h"

#include "Base/logging.h"
#include "Base/process.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

const char *getProductName() { return "Zelvo"; }
const char *getMakerName() { return "Vorlane"; }

const char *getProgramVersion() {
  static char version[60];
  if (!version[0]) {
    // The build number is the compile date as yyyymmdd.
    static const char *months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char *date = __DATE__; // "Mmm dd yyyy"
    unsigned month = 0;
    for (unsigned m = 0; m < 12; ++m)
      if (strncmp(months + 3 * m, date, 3) == 0)
        month = m + 1;
    unsigned day = static_cast<unsigned>(atoi(date + 4));
    unsigned year = static_cast<unsigned>(atoi(date + 7));
    snprintf(version, sizeof version, "%u.%u.%u", 8u, 1u, year * 10000 + month * 100 + day);
  }
  return version;
}

const char *getProgramHomeDir() {
  static char home[pathSize];
  const char *value = getenv("ZELVO_HOME");
  if (!value)
    return nullptr;
  snprintf(home, sizeof home, "%s", value);
  return home;
}

const char *getProgramSettingsDir() { return getenv("ZELVO_ETC"); }

static void joinPath(char *path, const char *dir, const char *sub, const char *name) {
  char base[pathSize];
  size_t n = strlen(dir);
  if (sub && *sub)
    snprintf(base, sizeof base, "%s%s%s", dir, (n && dir[n - 1] == '/') ? "" : "/", sub);
  else
    snprintf(base, sizeof base, "%s", dir);
  n = strlen(base);
  if (!*name)
    snprintf(path, pathSize, "%s", base);
  else
    snprintf(path, pathSize, "%s%s%s", base, (n && base[n - 1] == '/') ? "" : "/", name);
}

static Error missing(const char *which) {
  return _newError("Environment variable %s not set - Be sure to start the wrapper script", which);
}

Error locateFile(const char *name, int kind, char *path) {
  if (name[0] == '/') {
    snprintf(path, pathSize, "%s", name);
    return nullptr;
  }
  const char *home = getenv("ZELVO_HOME");
  const char *etc = getenv("ZELVO_ETC");
  const char *var = getenv("ZELVO_VAR");
  switch (kind) {
  case fileKindProgram:
  case fileKindLocale:
  case fileKindManual:
    if (!home)
      return missing("*_HOME");
    joinPath(path, home,
             kind == fileKindProgram  ? "bin"
             : kind == fileKindLocale ? "share/locale"
                                      : "share/manual",
             name);
    return nullptr;
  case fileKindSettings:
    if (!etc)
      return missing("*_ETC");
    joinPath(path, etc, nullptr, name);
    return nullptr;
  case fileKindTemporary: {
    const char *dir = var ? var : etc ? etc : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    char pattern[pathSize];
    joinPath(pattern, dir, nullptr, name);
    size_t n = strlen(pattern);
    if (n + 7 >= pathSize)
      return _newError("tempnam() failed");
    strcat(pattern, "XXXXXX");
    int fd = mkstemp(pattern);
    if (fd < 0)
      return _newError("tempnam() failed");
    close(fd);
    unlink(pattern);
    snprintf(path, pathSize, "%s", pattern);
    return nullptr;
  }
  case fileKindLog:
    if (var)
      joinPath(path, var, "logs", name);
    else if (etc)
      joinPath(path, etc, nullptr, name);
    else
      return missing("*_VAR");
    return nullptr;
  case fileKindVariableData:
    if (var)
      joinPath(path, var, nullptr, name);
    else if (etc)
      joinPath(path, etc, nullptr, name);
    else
      return missing("*_VAR");
    return nullptr;
  default:
    logUNE();
    snprintf(path, pathSize, "%s", name);
    return nullptr;
  }
}

static const char *getUserName() {
  struct passwd *pw = getpwuid(getuid());
  if (pw && pw->pw_name)
    return pw->pw_name;
  const char *login = getlogin();
  return login ? login : "?";
}

const char *getProgramDefaultLogTarget(unsigned displayNumber) {
  static char target[pathSize];
  char name[pathSize];
  snprintf(name, sizeof name, "%s-%s-%u.log", getProgramName(), getUserName(), displayNumber);
  if (locateFile(name, fileKindLog, target))
    snprintf(target, sizeof target, "stderr");
  return target;
}

void printProgramInfo() {
  struct utsname un {};
  uname(&un);
  printf(" \n");
  printf("     Version: %s %s for %s (%s)\n", getProgramName(), getProgramVersion(), un.sysname,
         un.machine);
  printf("    Revision: %s\n", getProgramRevision());
  printf("  Multimedia: %s\n", "Multimedia extension not built");
  printf("   Log dest.: %s\n", getProgramDefaultLogTarget(0));
  printf("    Platform: %s %s\n", un.sysname, un.release);
  printf(" \n");
  fflush(stdout);
  exit(0);
}
