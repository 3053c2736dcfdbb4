// The shared-library loader: opens the first loadable file of a
// colon-separated name list, shares one loaded file between every user that
// reaches it (by its name or by the handle the dynamic loader returns), and
// resolves functions by name, a missing one as a function that does nothing.
//
// Ownership: openPlugin makes a Plugin and keeps it in one process-wide
// list, which survives resets; callers hold a pointer, never free it, and
// give each open back with closePlugin. The last close unloads the file
// and frees the record, unless it was opened with pluginNeverUnload (then
// it stays loaded and listed for the whole run). Main thread only.
#pragma once

#include "Base/error.h"

#include <cstdint>

constexpr size_t pluginNameSize = 1024; // 1,023 characters and the terminator

enum : uint16_t {
  pluginResolveNow = 0x1,   // every symbol at once, not lazily
  pluginGlobal = 0x2,       // the library's symbols serve later loads too
  pluginNeverUnload = 0x4,  // loaded for the whole run (RTLD_NODELETE)
};

struct Plugin {
  Plugin *next;
  Plugin *previous;
  void *handle;
  uint16_t flags;     // those of the first open
  uint32_t extraUses; // opens beyond the first not closed yet (32 bits: never wraps)
  char fileName[pluginNameSize];
};

// A function that takes nothing and does nothing: what a missing function
// resolves to. A caller that calls functions of other types through its
// slots gives them stubs of their own types instead (Xext/glentrypoints.h).
void pluginDoNothing();
using PluginFunction = void (*)();

// Splits the next candidate off the front of `*list` into `name`; false
// when the list holds none. A name without ".so" as its last extension
// that neither starts with '/' nor with "lib" becomes "lib<name>.so".
bool nextPluginName(const char **list, char (&name)[pluginNameSize]);

Error openPlugin(const char *names, uint16_t flags, Plugin **plugin);
Error closePlugin(Plugin *plugin);
// On failure `*function` still holds pluginDoNothing.
Error getPluginFunction(Plugin *plugin, const char *symbol, PluginFunction *function);
const char *getPluginFilename(const Plugin *plugin);
// For tests: the loaded records, first to last.
Plugin *getPlugins();
