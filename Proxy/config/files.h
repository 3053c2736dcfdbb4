// Program directories and the file names of each kind.
//
// The three directories come from the environment that the wrapper script
// sets: ZELVO_HOME (programs, manual, message catalogues), ZELVO_ETC
// (settings) and ZELVO_VAR (logs, temporary files, working directory).
// Results live in static buffers overwritten by the next call of the same
// function. Main thread only.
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
// Forms the path of a file of the kind into `path` (pathSize bytes). A
// temporary file is created (empty, mode 0600) under its unique name, so
// that nobody else can take the name first; the caller removes it. A path
// that does not fit is an error, never cut.
Error locateFile(const char *name, int kind, char *path);
// Where temporary files are made: ZELVO_VAR, else ZELVO_ETC, else TMPDIR,
// else /tmp.
const char *getProgramTemporaryDir();
const char *getProgramManual();
const char *getProgramDefaultLogTarget(unsigned displayNumber);
