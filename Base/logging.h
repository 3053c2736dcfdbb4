// Logging: switchable log types, their line templates and the log target.
//
// Ownership: the log types live for the whole run. A message handed to
// logAt or logFatalAt comes from `message` and is released by the call.
// One in-process lock covers line assembly, counts and writing, so worker
// threads may log too; between processes that share a log file each line is
// written under a whole-file record lock.
#pragma once

#include "Base/error.h"

struct LogType {
  const char *activeTemplate; // null while the type is off
  const char *singular;
  const char *plural; // the keyword
  LogType *parent;
  int priority;
  uint32_t count;
  const char *textTemplate;
  char htmlTemplate[200];
};

extern LogType *logIntros, *logTimes, *logFatals, *logErrors, *logWarnings, *logProblems,
    *logX11Errors, *logNotes, *logInfos, *logVerboses, *logX11Clients, *logXHints, *logSteps,
    *logTraces, *logHints, *logAPIs, *logAssertions, *logBreakpoints;

constexpr int logTypeSlots = 30;
constexpr size_t logTrailerSize = 532; // the HTML trailer every HTML log file ends with

int initLogging(int argc, char **argv, const char *version, const char *revision);
void setLogTarget(const char *name);
const char *getLogTarget();
int isLogTargetReadable();
// Hands an own log file's contents to the callback in blocks of at most
// 16,384 bytes, with every type off meanwhile; 1 when the file was read.
int readFromLogTarget(void (*callback)(const char *block, size_t count));
LogType *newLogType(const char *singular, const char *plural, LogType *parent, int priority,
                    const char *textTemplate);
void enableLogType(LogType *type);
void disableLogType(LogType *type);
void disableAllLogTypes();
LogType *findLogType(const char *keyword);
bool isLogTypeOn(const LogType *type);
LogType *saveLogTypes(); // heap copy of all slots, or null
void restoreLogTypes(LogType *copy);
void logIntro();
// The statistics text of `&` and the exit line, in the temporary ring.
const char *getLogStatistics();

// The function that writes one line; it is logLineAt.
extern void (*logHook)(LogType *type, const char *file, int line, const char *text);
void logLineAt(LogType *type, const char *file, int line, const char *text);

// The lines one source makes (the connections layer names as source the
// client whose requests or responses are being handled) are bounded per
// call site: of those within logRepeatWindow of the first, logRepeatAllowance
// are written and the rest only counted; the count comes as one line,
// "... more like this ...", when the site logs again after the window or
// when the source ends. Lines without a source are all written.
constexpr uint32_t logRepeatAllowance = 10;
constexpr uint64_t logRepeatWindow = 60000; // ms
// Sets this thread's source (0: none) and returns the one before.
uintptr_t setLogSource(uintptr_t source);
// Writes the counts a source still holds and forgets it.
void endLogSource(uintptr_t source);

void logAt(LogType *type, const char *file, int line, char *text);
void logStep(const char *format, ...) ZELVO_PRINTF(1, 2);
void logProblemAt(Error error, const char *file, int line);
void logFatalAt(const char *file, int line, char *reason);

const char *getProgramName();
const char *getProgramRevision();
const char *getProgramCmdLine();
uint64_t getProgramUptime();
uint64_t getProgramUptimeInMs();
const char *getProgramSharedLibs();

// Seams for tests: the clocks, the host facts of the intro line and the
// syslog writer. A null field keeps the real source; setLogSeams(nullptr)
// restores them all.
struct LogSeams {
  int64_t (*wallClock)();      // seconds since the epoch
  uint64_t (*monotonicNs)();   // for the uptime
  const char *hostName;
  const char *platformName;    // "Linux (x86_64)"
  const char *platformVersion; // the kernel release
  int64_t bootTime;            // seconds since the epoch; 0 reads the system's, -1 none
  void (*syslogWriter)(int priority, const char *line);
};
void setLogSeams(const LogSeams *seams);

#define logTo(type, ...) logAt(type, __FILE__, __LINE__, message(__VA_ARGS__))
#define logError(...) logTo(logErrors, __VA_ARGS__)
#define logWarning(...) logTo(logWarnings, __VA_ARGS__)
#define logNote(...) logTo(logNotes, __VA_ARGS__)
#define logInfo(...) logTo(logInfos, __VA_ARGS__)
#define logXHint(...) logTo(logXHints, __VA_ARGS__)
#define logProblem(error) logProblemAt(error, __FILE__, __LINE__)
#define logFatal(...) logFatalAt(__FILE__, __LINE__, message(__VA_ARGS__))
// Unexpected internal state, and a case not built.
#define logUNE() logProblem(newError("UNE (%s:%d)", __FILE__, __LINE__))
#define logWIP() logProblem(newError("WIP (%s:%d)", __FILE__, __LINE__))
