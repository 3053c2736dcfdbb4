// The lines a test's code logs on the steps type, kept in memory while the
// test runs; the log goes back to its own writer and types at `stop`.
#pragma once

#include "Base/logging.h"

#include <string>
#include <vector>

struct LoggedSteps {
  std::vector<std::string> lines;

  // Logging starts with its default types at its first line; started here,
  // the steps stay on.
  void start() {
    initLogging(0, nullptr, "", "");
    savedTypes = saveLogTypes();
    enableLogType(logSteps);
    current = this;
    logHook = keep;
  }
  void stop() {
    logHook = logLineAt;
    restoreLogTypes(savedTypes);
    current = nullptr;
  }
  // Whether a line starting with `start` was logged.
  bool has(const std::string &start) const {
    for (const std::string &l : lines)
      if (l.rfind(start, 0) == 0)
        return true;
    return false;
  }

private:
  LogType *savedTypes = nullptr;
  static inline LoggedSteps *current = nullptr;
  static void keep(LogType *type, const char *, int, const char *text) {
    if (type == logSteps && current)
      current->lines.push_back(text);
  }
};
