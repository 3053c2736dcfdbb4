// Logging: switchable log types, their line templates and the log target.
//
// Ownership: the log types live for the whole run. A message handed to
// _logging or _logFatal comes from `message` and is released by the call.
// Main thread only.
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

int initLogging(int argc, char **argv, const char *version, const char *revision);
void setLogTarget(const char *name);
const char *getLogTarget();
void enableLogType(LogType *type);
void disableLogType(LogType *type);
LogType *findLogType(const char *keyword);
bool isLogTypeOn(const LogType *type);

void _logging(LogType *type, const char *file, int line, char *text);
void logStep(const char *format, ...) ZELVO_PRINTF(1, 2);
void _logProblem(Error error, const char *file, int line);
void _logFatal(const char *file, int line, char *reason);

const char *getProgramName();
const char *getProgramRevision();
const char *getProgramCmdLine();
uint64_t getProgramUptime();
uint64_t getProgramUptimeInMs();

#define logTo(type, ...) _logging(type, __FILE__, __LINE__, message(__VA_ARGS__))
#define logError(...) logTo(logErrors, __VA_ARGS__)
#define logWarning(...) logTo(logWarnings, __VA_ARGS__)
#define logNote(...) logTo(logNotes, __VA_ARGS__)
#define logInfo(...) logTo(logInfos, __VA_ARGS__)
#define logXHint(...) logTo(logXHints, __VA_ARGS__)
#define logProblem(error) _logProblem(error, __FILE__, __LINE__)
#define logFatal(...) _logFatal(__FILE__, __LINE__, message(__VA_ARGS__))
// Unexpected internal state, and a case not built.
#define logUNE() logProblem(_newError("UNE (%s:%d)", __FILE__, __LINE__))
#define logWIP() logProblem(_newError("WIP (%s:%d)", __FILE__, __LINE__))
