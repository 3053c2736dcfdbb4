// The configuration language: parsing the command line and configuration
// files into the settings (Proxy/config/settings.h), and their log.
//
// Ownership: see settings.h for the records. Main thread only: the parse
// state (word buffer, comment target, current meta screen) is process-wide
// and belongs to the one parse in progress.
#pragma once

#include "Base/error.h"
#include "Proxy/config/settings.h"

// Limits on what a configuration text may ask for.
constexpr int maxSourceLevel = 1000;          // nesting of `source`
constexpr size_t configWordSize = 4096;       // one word after expansion, terminator included
constexpr size_t maxConfigFileName = 1024;    // a file name of this length or more is refused
constexpr size_t maxArgumentLength = 1020;    // one command-line argument
constexpr size_t maxConfigFileSize = 16 << 20; // one configuration file
constexpr int maxExpressionDepth = 100;       // nesting of parentheses and unary signs
constexpr uint32_t maxConfiguredHeads = 128;  // the per-head tables have 128 slots
constexpr size_t maxVariableName = 256;

void initSettings(Settings *settings);
Settings *freeSettings(Settings *settings);

Error parseCommandLine(int argc, char **argv, int finish);
Error readConfigFile(const char *name, int level, char **fileSlot, int *lineSlot);
Error parseConfigText(char *text, int level, char **fileSlot, int *lineSlot);
int32_t calculateExpression(const char *text, Error *error);
char *appendConfigComment(char **slot, const char *line);
bool finishConfig(int defaults, char **fileSlot, int *lineSlot, Error *error);

const char *getWorkaroundNames(uint32_t bits);
void logSettings(const Settings *settings);

// Settings read and kept whose feature is not built yet (unbuilt.cpp): the
// parser notes each top-level keyword it reads, start-up warns about each
// such setting in use.
void noteSettingGiven(Settings *settings, const char *keyword);
void warnUnbuiltSettings(const Settings *settings);

ConfigMetaScreen *newConfigMetaScreen(ConfigMetaScreen *&list);
HeadConfig *newHeadConfig(HeadConfig *&list);
HeadConfig *duplicateHeadConfig(const HeadConfig *head);
void freeConfigMetaScreen(ConfigMetaScreen *screen);
void freeHeadConfig(HeadConfig *head);
void freeConfigMetaScreens(ConfigMetaScreen *&list);
void freeHeadConfigs(HeadConfig *&list);

const char *describePlacementDirection(uint32_t direction);
const char *describePlacementDirectionKeyword(uint32_t direction);
bool parsePlacementDirection(const char *text, uint32_t *direction);
