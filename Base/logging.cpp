// Log lines on standard error, with the text templates of the log types.
#include "Base/logging.h"

#include <strings.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

struct TypeSpec {
  LogType **global;
  const char *singular, *plural;
  int parent; // index into specs, -1 for none
  int priority;
  const char *textTemplate;
  bool on;
};

LogType table[30];

const TypeSpec specs[] = {
    {&logIntros, "intro", "intros", -1, 3, "INTRO\n", true},
    {&logTimes, "time", "times", -1, 3, "TIME\n", true},
    {&logFatals, "fatal", "fatals", -1, 3, "%EXITED: * (&)\n", true},
    {&logErrors, "error", "errors", 2, 3, "%ERROR @: *\n", true},
    {&logWarnings, "warning", "warnings", 3, 4, "%WARNING: *\n", true},
    {&logProblems, "problem", "problems", 3, 4, "%POTENTIAL PROBLEM: * (@)\n", true},
    {&logX11Errors, "Xerror", "Xerrors", 3, 5, "%*\n", true},
    {&logNotes, "note", "notes", 4, 5, "%*\n", true},
    {&logInfos, "info", "infos", 7, 6, "*\n", true},
    {&logVerboses, "verbose", "verboses", 8, 6, "", false},
    {&logX11Clients, "Xclient", "Xclients", 8, 6, "%*\n", false},
    {&logXHints, "Xhint", "Xhints", 8, 6, "%*\n", false},
    {&logSteps, "step", "steps", 8, 6, "%*\n", false},
    {&logTraces, "trace", "traces", 8, 7, "%*\n", true},
    {&logHints, "hint", "hints", 8, 7, "%* at @\n", true},
    {&logAPIs, "API", "APIs", 8, 7, "%*\n", true},
    {&logAssertions, "assert", "asserts", 8, 7, "%ASSERTION FAILED *\n", true},
    {&logBreakpoints, "breakpoint", "breakpoints", 8, 7, "%BREAKPOINT *\n", true},
};

char targetName[1024] = "stderr";
const char *programPath = "zelvo";
const char *programRevision = "";
char cmdLine[8192];
struct timespec startTime;
time_t lastStampSecond = -1;
FILE *target = stderr;

void ensureInit() {
  if (!logErrors)
    initLogging(0, nullptr, "", "");
}

void appendText(char *&out, char *end, const char *text) {
  while (*text && out < end)
    *out++ = *text++;
}

} // namespace

LogType *logIntros, *logTimes, *logFatals, *logErrors, *logWarnings, *logProblems, *logX11Errors,
    *logNotes, *logInfos, *logVerboses, *logX11Clients, *logXHints, *logSteps, *logTraces,
    *logHints, *logAPIs, *logAssertions, *logBreakpoints;

int initLogging(int argc, char **argv, const char *version, const char *revision) {
  (void)version;
  clock_gettime(CLOCK_MONOTONIC, &startTime);
  programRevision = revision ? revision : "";
  for (size_t i = 0; i < sizeof specs / sizeof specs[0]; ++i) {
    LogType &t = table[i];
    t = LogType{};
    t.singular = specs[i].singular;
    t.plural = specs[i].plural;
    t.parent = specs[i].parent >= 0 ? &table[specs[i].parent] : nullptr;
    t.priority = specs[i].priority;
    t.textTemplate = specs[i].textTemplate;
    t.activeTemplate = specs[i].on ? t.textTemplate : nullptr;
    *specs[i].global = &t;
  }
  cmdLine[0] = '\0';
  char *p = cmdLine, *end = cmdLine + sizeof cmdLine - 1;
  for (int i = 0; i < argc; ++i) {
    appendText(p, end, argv[i]);
    appendText(p, end, " ");
  }
  *p = '\0';
  if (argc > 0 && argv[0])
    programPath = argv[0];
  if (argc == 2) {
    for (const char *w : {"-info", "--info", "-version", "--version"})
      if (strcasecmp(argv[1], w) == 0) {
        target = stdout;
        snprintf(targetName, sizeof targetName, "stdout");
        return 1;
      }
  }
  return 0;
}

void setLogTarget(const char *name) {
  if (!name || strcmp(name, targetName) == 0)
    return;
  snprintf(targetName, sizeof targetName, "%s", name);
  if (strcmp(name, "none") == 0 || strcmp(name, "null") == 0)
    target = nullptr;
  else if (strcmp(name, "stdout") == 0)
    target = stdout;
  else
    target = stderr; // files and syslog come with the full logging module
}

const char *getLogTarget() { return targetName; }

void enableLogType(LogType *type) { type->activeTemplate = type->textTemplate; }
void disableLogType(LogType *type) { type->activeTemplate = nullptr; }
bool isLogTypeOn(const LogType *type) { return type && type->activeTemplate; }

LogType *findLogType(const char *keyword) {
  ensureInit();
  for (LogType &t : table)
    if (t.plural && strcasecmp(t.plural, keyword) == 0)
      return &t;
  return nullptr;
}

const char *getProgramName() {
  const char *slash = strrchr(programPath, '/');
  const char *name = slash ? slash + 1 : programPath;
  while (*name == ' ' || *name == '_')
    ++name;
  return name;
}

const char *getProgramRevision() { return programRevision; }
const char *getProgramCmdLine() { return cmdLine; }

uint64_t getProgramUptimeInMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec - startTime.tv_sec) * 1000 +
         static_cast<uint64_t>((now.tv_nsec - startTime.tv_nsec) / 1000000);
}
uint64_t getProgramUptime() { return getProgramUptimeInMs() / 1000; }

static void writeLine(LogType *type, const char *file, int line, const char *text) {
  char buffer[16464];
  char *out = buffer, *end = buffer + sizeof buffer - 1;
  time_t now = time(nullptr);
  for (const char *t = type->activeTemplate; *t && out < end; ++t) {
    switch (*t) {
    case '%':
      if (isLogTypeOn(logTimes)) {
        if (now != lastStampSecond) {
          struct tm tm;
          localtime_r(&now, &tm);
          char stamp[16];
          strftime(stamp, sizeof stamp, "%H:%M:%S ", &tm);
          appendText(out, end, stamp);
          lastStampSecond = now;
        } else {
          appendText(out, end, "         ");
        }
      }
      break;
    case '*':
      appendText(out, end, text);
      break;
    case '@': {
      const char *slash = file ? strrchr(file, '/') : nullptr;
      const char *base = slash ? slash + 1 : (file ? file : "");
      const char *dot = strchr(base, '.');
      size_t n = dot ? static_cast<size_t>(dot - base) : strlen(base);
      while (n-- && out < end)
        *out++ = *base++;
      char number[16];
      snprintf(number, sizeof number, "%d", line);
      appendText(out, end, number);
      break;
    }
    case '&':
      break;
    case '$': {
      char number[16];
      snprintf(number, sizeof number, "%d", static_cast<int>(getpid()));
      appendText(out, end, number);
      break;
    }
    case '|':
      appendText(out, end, "main thread");
      break;
    case '~':
      appendText(out, end, getProgramName());
      appendText(out, end, " ");
      break;
    default:
      *out++ = *t;
    }
  }
  *out = '\0';
  if (target) {
    fputs(buffer, target);
    fflush(target);
  }
}

void _logging(LogType *type, const char *file, int line, char *text) {
  ensureInit();
  if (type && type->activeTemplate && text) {
    writeLine(type, file, line, text);
    type->count++;
  }
  if (text)
    freeTemp(text);
}

void logStep(const char *format, ...) {
  ensureInit();
  if (!isLogTypeOn(logSteps))
    return;
  char text[messageSize];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  writeLine(logSteps, __FILE__, __LINE__, text);
  logSteps->count++;
}

void _logProblem(Error error, const char *file, int line) {
  ensureInit();
  if (!error || !isLogTypeOn(logProblems))
    return;
  writeLine(logProblems, file, line, error);
  logProblems->count++;
}

void _logFatal(const char *file, int line, char *reason) {
  _logging(logFatals, file, line, reason);
}
