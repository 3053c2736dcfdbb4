// Program directories, file names of each kind and the program information.
#pragma once

#include "Base/error.h"

enum FileKind : int {
  fileKindProgram = 0,
  fileKindLocale = 1,
  fileKindManual = 2,
  fileKindSettings = 3,
  fileKindTemporary = 4,
  fileKindLog = 5,
  fileKindVariableData = 6,
};

constexpr size_t pathSize = 1024;

const char *getProductName();
const char *getMakerName();
const char *getProgramVersion();
const char *getProgramHomeDir();
const char *getProgramSettingsDir();
Error locateFile(const char *name, int kind, char *path);
const char *getProgramDefaultLogTarget(unsigned displayNumber);
[[noreturn]] void printProgramInfo();
