#include "Proxy/config/files.h"

#include "Base/filesys.h"
#include "Base/logging.h"
#include "Base/process.h"
#include "Base/strings.h"
#include "Base/valuetext.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Shown as the manual when no program directory tells where it is installed.
const char *const makerManualAddress = "https://zelvo.vorlane.example/manual/";

Error missing(const char *which) {
  return newError("Environment variable %s not set - Be sure to start the wrapper script", which);
}

// dir, sub and name joined with single slashes (an empty part adds none).
Error joinPath(char *path, const char *dir, const char *sub, const char *name) {
  char *p = path, *end = path + pathSize;
  bool whole = true;
  auto append = [&](const char *text) {
    size_t room = static_cast<size_t>(end - p);
    int n = snprintf(p, room, "%s", text);
    if (n < 0 || static_cast<size_t>(n) >= room) {
      whole = false;
      p = end - 1;
    } else
      p += n;
  };
  *p = 0;
  for (const char *part : {dir, sub, name}) {
    if (!part || !*part)
      continue;
    if (p > path && p[-1] != '/')
      append("/");
    append(part);
  }
  if (!whole)
    return newError("Can't form file name '%s': %s", name, describeErrno(ENAMETOOLONG));
  return nullptr;
}

// A new empty file under a unique name that starts with the prefix.
Error createTemporaryFile(const char *dir, const char *prefix, char *path) {
  if (joinPath(path, dir, nullptr, prefix) || strlen(path) + 6 >= pathSize)
    return newError("tempnam() failed");
  strcat(path, "XXXXXX");
  int fd = mkostemp(path, O_CLOEXEC);
  if (fd < 0)
    return newError("tempnam() failed");
  close(fd);
  return nullptr;
}

} // namespace

const char *getProductName() { return "Zelvo"; }
const char *getMakerName() { return "Vorlane"; }

const char *getProgramVersion() {
  static char version[60];
  if (!version[0])
    snprintf(version, sizeof version, "%u.%u.%u", 8u, 1u, getBuildNumber(__DATE__));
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

Error locateFile(const char *name, int kind, char *path) {
  if (name[0] == '/') {
    if (strlen(name) >= pathSize)
      return newError("Can't form file name '%s': %s", name, describeErrno(ENAMETOOLONG));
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
    return joinPath(path, home,
                    kind == fileKindProgram  ? "bin"
                    : kind == fileKindLocale ? "share/locale"
                                             : "share/manual",
                    name);
  case fileKindSettings:
    if (!etc)
      return missing("*_ETC");
    return joinPath(path, etc, nullptr, name);
  case fileKindTemporary:
    return createTemporaryFile(getProgramTemporaryDir(), name, path);
  case fileKindLog:
    if (var)
      return joinPath(path, var, "logs", name);
    if (etc)
      return joinPath(path, etc, nullptr, name);
    return missing("*_VAR");
  case fileKindVariableData:
    if (var)
      return joinPath(path, var, nullptr, name);
    if (etc)
      return joinPath(path, etc, nullptr, name);
    return missing("*_VAR");
  default:
    logUNE();
    if (strlen(name) >= pathSize)
      return newError("Can't form file name '%s': %s", name, describeErrno(ENAMETOOLONG));
    snprintf(path, pathSize, "%s", name);
    return nullptr;
  }
}

const char *getProgramTemporaryDir() {
  const char *var = getenv("ZELVO_VAR");
  const char *etc = getenv("ZELVO_ETC");
  const char *tmp = getenv("TMPDIR");
  return var ? var : etc ? etc : (tmp && *tmp ? tmp : "/tmp");
}

const char *getProgramManual() {
  static char manual[pathSize];
  if (!getenv("ZELVO_HOME") || locateFile("index.html", fileKindManual, manual))
    return makerManualAddress;
  return manual;
}

const char *getProgramDefaultLogTarget(unsigned displayNumber) {
  static char target[pathSize];
  char name[pathSize];
  snprintf(name, sizeof name, "%s-%s-%u.log", getProgramName(), getProcessUsername(),
           displayNumber);
  if (locateFile(name, fileKindLog, target))
    snprintf(target, sizeof target, "stderr");
  return target;
}
