#include "Xext/plugin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <strings.h>

namespace {

Plugin *plugins; // every loaded file, in the order of their first open

Plugin *findPluginByName(const char *name) {
  for (Plugin *p = plugins; p; p = p->next)
    if (strcmp(p->fileName, name) == 0)
      return p;
  return nullptr;
}

Plugin *findPluginByHandle(void *handle) {
  for (Plugin *p = plugins; p; p = p->next)
    if (p->handle == handle)
      return p;
  return nullptr;
}

const char *loaderError() {
  const char *text = dlerror();
  return text ? text : "unknown reason";
}

} // namespace

void pluginDoNothing() {}

bool nextPluginName(const char **list, char (&name)[pluginNameSize]) {
  const char *rest = *list;
  if (!rest || !*rest)
    return false;
  const char *colon = strchr(rest, ':');
  size_t length = colon ? static_cast<size_t>(colon - rest) : strlen(rest);
  *list = colon ? colon + 1 : rest + length;
  char item[pluginNameSize];
  if (length > pluginNameSize - 1)
    length = pluginNameSize - 1;
  memcpy(item, rest, length);
  item[length] = 0;
  const char *dot = strrchr(item, '.');
  bool asItIs = item[0] == '/' || strncmp(item, "lib", 3) == 0 ||
                (dot && strncasecmp(dot, ".so", 3) == 0);
  // A name longer than a name may be is cut, as the item was.
  int n = snprintf(name, pluginNameSize, "%s%s%s", asItIs ? "" : "lib", item, asItIs ? "" : ".so");
  return n >= 0;
}

Error openPlugin(const char *names, uint16_t flags, Plugin **plugin) {
  char name[pluginNameSize];
  const char *list = names;
  if (!nextPluginName(&list, name))
    return newError("No library name given");
  int mode = (flags & pluginResolveNow ? RTLD_NOW : RTLD_LAZY) |
             (flags & pluginGlobal ? RTLD_GLOBAL : 0) |
             (flags & pluginNeverUnload ? RTLD_NODELETE : 0);
  Error error = nullptr;
  void *handle = nullptr;
  do {
    if (Plugin *p = findPluginByName(name)) {
      p->extraUses++;
      *plugin = p;
      return nullptr;
    }
    dlerror();
    if (!(handle = dlopen(name, mode))) {
      error = newError("Can't open library '%s': %s", name, loaderError());
      continue;
    }
    // The same file under another name: one record, one handle held.
    if (Plugin *p = findPluginByHandle(handle)) {
      dlclose(handle);
      p->extraUses++;
      *plugin = p;
      return nullptr;
    }
    break;
  } while (nextPluginName(&list, name));
  if (!handle)
    return error;
  auto *p = static_cast<Plugin *>(calloc(1, sizeof(Plugin)));
  if (!p) {
    dlclose(handle);
    return outOfMemoryError();
  }
  p->handle = handle;
  p->flags = flags;
  memcpy(p->fileName, name, sizeof p->fileName);
  List<Plugin>::append(plugins, p);
  *plugin = p;
  return nullptr;
}

Error closePlugin(Plugin *plugin) {
  if (plugin->extraUses > 0) {
    plugin->extraUses--;
    return nullptr;
  }
  if (plugin->flags & pluginNeverUnload)
    return nullptr;
  dlerror();
  if (dlclose(plugin->handle) != 0)
    return newError("%s", loaderError());
  List<Plugin>::unlink(plugins, plugin);
  free(plugin);
  return nullptr;
}

Error getPluginFunction(Plugin *plugin, const char *symbol, PluginFunction *function) {
  dlerror();
  if (void *address = dlsym(plugin->handle, symbol)) {
    *function = reinterpret_cast<PluginFunction>(address);
    return nullptr;
  }
  *function = pluginDoNothing;
  return newError("No %s() in %s (%s)", symbol, plugin->fileName, loaderError());
}

const char *getPluginFilename(const Plugin *plugin) { return plugin->fileName; }

Plugin *getPlugins() { return plugins; }
