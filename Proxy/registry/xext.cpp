// The extension registry: which extensions the proxy offers, their codes,
// the start of the modules that serve them and their removal at a reset.
#include "Proxy/registry/xext.h"

#include "Base/logging.h"
#include "Base/valuetext.h"
#include "Proxy/config/settings.h"
#include "Proxy/model/context.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/xserver.h"
#include "Proxy/wire/xcore.h"
#include "XToolkit/misc.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

XExtensionRegistry &registry() { return displayContext->extensions; }

// The extensions the proxy knows, in the order names are compared. One
// whose module is not built (none plugged in under its record name) is not
// offered, so no client sees an extension the proxy cannot serve.
struct KnownExtension {
  const char *names[2]; // accepted names; the first is the record's name
  uint16_t version;
  uint8_t events;
  uint8_t errors;
};

const KnownExtension knownExtensions[] = {
    {{"BIG-REQUESTS", nullptr}, 128, 0, 0},
    {{"DOUBLE-BUFFER", nullptr}, 64, 0, 1},
    {{"DPMS", nullptr}, 65, 0, 0},
    {{"FBPM", nullptr}, 65, 0, 0},
    {{"GLX", "SGI-GLX"}, 68, 2, 13},
    {{"MIT-SHM", nullptr}, 65, 1, 1},
    {{"MIT-SCREEN-SAVER", nullptr}, 64, 1, 0},
    {{"Multi-Buffering", nullptr}, 65, 2, 1},
    {{"RENDER", nullptr}, 11, 0, 5},
    {{"SCREEN-SAVER", nullptr}, 64, 2, 0},
    {{"SHAPE", nullptr}, 65, 1, 0},
    {{"SUN_ALLPLANES", nullptr}, 64, 0, 0},
    {{"SYNC", nullptr}, 193, 2, 3},
    {{"XC-MISC", nullptr}, 65, 0, 0},
    {{"Generic Event Extension", nullptr}, 64, 0, 0},
    {{"XINERAMA", nullptr}, 65, 0, 0},
    {{"XInputExtension", "XInputDeviceEvents"}, 69, 18, 5},
    {{"XKEYBOARD", nullptr}, 64, 1, 1},
    {{"XpExtension", nullptr}, 64, 2, 3},
    {{"VORLANE MULTIMEDIA", nullptr}, 64, 1, 0},
    {{"XIE", nullptr}, 320, 5, 7},
    {{"XTEST", nullptr}, 130, 0, 0},
    {{"XVideo", nullptr}, 130, 2, 3},
};

const KnownExtension *findKnownExtension(const char *name) {
  for (const KnownExtension &known : knownExtensions)
    for (const char *accepted : known.names)
      if (accepted && strcmp(accepted, name) == 0)
        return &known;
  return nullptr;
}

// The module plugged in for a known extension, or null.
const XExtensionModule *pluggedModule(const KnownExtension *known) {
  const XExtensionModules *plugged = upcalls.extensionModules;
  if (!known || !plugged)
    return nullptr;
  for (size_t i = 0; i < plugged->count; ++i)
    if (strcmp(plugged->modules[i]->name, known->names[0]) == 0)
      return plugged->modules[i];
  return nullptr;
}

bool isModuleBuilt(const char *name) { return pluggedModule(findKnownExtension(name)) != nullptr; }

// The master display of the first server as the default source.
Display *masterDisplay() { return proxy.servers ? proxy.servers->masterDisplay : nullptr; }

char **listOnMasterDisplay(Word, int *count) {
  *count = 0;
  Display *display = masterDisplay();
  return display ? XListExtensions(display, count) : nullptr;
}

void freeMasterList(Word, char **names) {
  if (names)
    XFreeExtensionList(names);
}

bool codesOnMasterDisplay(Word, const char *name, int *major, int *firstEvent, int *firstError) {
  XExtCodes *codes = xextHasExtension(masterDisplay(), name);
  if (!codes)
    return false;
  *major = codes->major_opcode;
  *firstEvent = codes->first_event;
  *firstError = codes->first_error;
  return true;
}

const char *masterDisplayName(Word) {
  Display *display = masterDisplay();
  return display ? describeXDisplay(display) : "(none)";
}

const XExtensionSource masterSource = {listOnMasterDisplay, freeMasterList, codesOnMasterDisplay,
                                       masterDisplayName, 0};
const XExtensionSource &source() { return registry().source ? *registry().source : masterSource; }

bool holdsExtension(const XExtensionRecord &record) { return record.name != nullptr; }

// The first free run of `count` codes from `lowest` that ends at `highest`
// at the latest. Every offered extension blocks its codes and one more
// after them; codes of server extensions not offered are invisible.
uint8_t findFreeCodes(uint32_t count, uint32_t lowest, uint32_t highest, bool events) {
  if (count == 0)
    return 0;
  bool taken[256] = {};
  for (unsigned major = 128; major < 256; ++major) {
    const XExtensionRecord &r = registry().records[major];
    if (!holdsExtension(r))
      continue;
    uint32_t first = events ? r.firstEvent : r.firstError;
    uint32_t registered = events ? r.eventCount : r.errorCount;
    if (first == 0)
      continue;
    for (uint32_t code = first; code <= first + registered && code < 256; ++code)
      taken[code] = true;
  }
  for (uint32_t first = lowest; first + count - 1 <= highest; ++first) {
    bool free = true;
    for (uint32_t code = first; code < first + count && free; ++code)
      free = !taken[code];
    if (free)
      return static_cast<uint8_t>(first);
  }
  return 0;
}

// Offers an extension the proxy serves itself when the server lacks it.
// Only extensions whose module is built are tried, so no opcode is spent
// or warned about for one that cannot be served.
void offerAddedExtension(const char *name, uint16_t version) {
  if (!isModuleBuilt(name))
    return;
  if (uint8_t major = findFreeXMajorOpcode())
    initXExtension(name, version, major, 0, 0);
}

} // namespace

void setXExtensionSource(const XExtensionSource *given) { registry().source = given; }

uint8_t findFreeXMajorOpcode() {
  for (unsigned major = 128; major < 256; ++major)
    if (!holdsExtension(registry().records[major]))
      return static_cast<uint8_t>(major);
  logWarning("X extension opcodes exhausted");
  return 0;
}

uint8_t findFreeXEventBase(uint32_t count) { return findFreeCodes(count, 36, 127, true); }
uint8_t findFreeXErrorBase(uint32_t count) { return findFreeCodes(count, 128, 254, false); }

XExtensionRecord *xeGetExtension(uint8_t major) {
  XExtensionRecord *r = &registry().records[major];
  return major >= 128 && holdsExtension(*r) ? r : nullptr;
}

XExtensionRecord *xeFindExtension(const char *name) {
  for (unsigned major = 128; major < 256; ++major) {
    XExtensionRecord *r = &registry().records[major];
    if (holdsExtension(*r) && strcasecmp(r->name, name) == 0)
      return r;
  }
  return nullptr;
}

XExtensionRecord *xeFindExtensionByName(const char *name, size_t length) {
  for (unsigned major = 128; major < 256; ++major) {
    XExtensionRecord *r = &registry().records[major];
    if (holdsExtension(*r) && r->nameLength == length && memcmp(r->name, name, length) == 0)
      return r;
  }
  return nullptr;
}

unsigned xeListExtensions(uint8_t *buffer, size_t *length) {
  unsigned count = 0;
  size_t used = 0;
  for (unsigned major = 128; major < 256; ++major) {
    const XExtensionRecord &r = registry().records[major];
    if (!holdsExtension(r))
      continue;
    buffer[used++] = r.nameLength;
    memcpy(buffer + used, r.name, r.nameLength);
    used += r.nameLength;
    ++count;
  }
  *length = used;
  return count;
}

bool checkXExtensionOnServer(const XExtensionRecord *record, XServer *server) {
  return record && record->name && server && server->masterDisplay &&
         xextHasExtension(server->masterDisplay, record->name) != nullptr;
}

Error agreeXExtensionVersion(XExtensionRecord *record, uint16_t (*query)(struct _XDisplay *display)) {
  for (XServer *server = proxy.servers; server; server = server->next) {
    uint16_t version = query(server->masterDisplay);
    if (!version)
      return newError("Display %s does not support extension %s", server->displayName, record->name);
    if (version < record->version)
      record->version = version;
  }
  return nullptr;
}

Error xeInitExtension(XExtensionRecord *record, const char *name, uint32_t events,
                      uint32_t errors) {
  record->name = name;
  record->nameLength = static_cast<uint8_t>(strlen(name));
  record->majorOpcode = static_cast<uint8_t>(record - registry().records);
  if (events && !record->firstEvent) {
    record->firstEvent = findFreeXEventBase(events);
    if (!record->firstEvent)
      return "X extension event base exhausted";
  }
  if (errors && !record->firstError) {
    record->firstError = findFreeXErrorBase(errors);
    if (!record->firstError)
      return "X extension error base exhausted";
  }
  return nullptr;
}

XExtensionRecord *initXExtension(const char *name, uint16_t version, uint8_t major,
                                 uint8_t firstEvent, uint8_t firstError) {
  if (xeIsExtensionDeselected(name) || major < 128)
    return nullptr;
  XExtensionRecord *record = &registry().records[major];
  if (holdsExtension(*record))
    return record; // a second server name for the same opcode ("SGI-GLX" beside "GLX")
  record->firstEvent = firstEvent;
  record->firstError = firstError;
  const KnownExtension *known = findKnownExtension(name);
  if (const XExtensionModule *module = pluggedModule(known)) {
    record->version = version ? version : known->version;
    logStep("Init %s %s (op=%u ev=%u err=%u) ...", name, formatVersion(record->version),
            major, firstEvent, firstError);
    record->reset = module->reset;
    Error e = module->init(record);
    if (!e)
      return record;
    logNote("%s: %s", name, e);
  }
  // Not offered: the record is free again, and its opcode unsupported.
  record->majorOpcode = major;
  xeRemoveExtension(record);
  return record;
}

Error xeInitExtensions() {
  if (registry().initialised)
    return nullptr;
  registry().initialised = 1;
  const XExtensionModules *plugged = upcalls.extensionModules;
  if (plugged && plugged->registerResourceTypes)
    plugged->registerResourceTypes();
  const XExtensionSource &from = source();
  int count = 0;
  char **listed = from.list(from.context, &count);
  // The server's names are copied and its list freed at once: records keep
  // only the modules' own names.
  char **names = count > 0 ? static_cast<char **>(calloc(static_cast<size_t>(count), sizeof(char *)))
                           : nullptr;
  bool copied = count <= 0 || names;
  for (int i = 0; copied && i < count; ++i)
    copied = (names[i] = strdup(listed[i] ? listed[i] : "")) != nullptr;
  from.freeList(from.context, listed);
  if (!copied) {
    for (int i = 0; names && i < count; ++i)
      free(names[i]);
    free(names);
    return outOfMemoryError();
  }
  for (int i = 0; i < count; ++i) {
    const char *name = names[i];
    if (xeIsExtensionDeselected(name)) {
      logStep("Extension %s disabled ...", name);
      continue;
    }
    int major = 0, firstEvent = 0, firstError = 0;
    if (!from.codes(from.context, name, &major, &firstEvent, &firstError)) {
      logXHint("Display %s lists extension %s, but query failed", from.displayName(from.context),
               name);
      continue;
    }
    if (major < 128 || major > 255)
      continue; // not an extension opcode: nothing a client could be given
    initXExtension(name, 0, static_cast<uint8_t>(major), static_cast<uint8_t>(firstEvent & 255),
                   static_cast<uint8_t>(firstError & 255));
  }
  for (int i = 0; i < count; ++i)
    free(names[i]);
  free(names);

  if (!xeFindExtension("MIT-SHM"))
    offerAddedExtension("MIT-SHM", 0);
  offerAddedExtension("VORLANE MULTIMEDIA", 0);
  if (!registry().moduleWords[xeWordXinerama])
    offerAddedExtension("XINERAMA", 0);
  // Without the server's own XTEST, fake input goes through the library.
  if (!registry().moduleWords[xeWordXTest] && !xeFindExtension("XTEST") && plugged &&
      plugged->offerXTestByFakeInput)
    plugged->offerXTestByFakeInput();
  if (!registry().moduleWords[xeWordDoubleBuffer])
    offerAddedExtension("DOUBLE-BUFFER", 64);
  // When GLX did not start (the server lacks it), the heads' GL is probed
  // all the same, so that the lack is named. A failure is no reason to stop.
  if (!xeIsExtensionDeselected("GLX") && plugged && plugged->probeGL)
    if (Error e = plugged->probeGL())
      logProblem(e);
  return nullptr;
}

void xeRemoveExtension(XExtensionRecord *record) {
  if (!record)
    return;
  if (void (*reset)() = record->reset) {
    record->reset = nullptr;
    reset();
  }
  uint8_t major = record->majorOpcode;
  if (major >= 128)
    unregisterXMajorOpcode(major);
  *record = XExtensionRecord{};
}

void xeRemoveExtensions() {
  for (unsigned major = 128; major < 256; ++major)
    if (holdsExtension(registry().records[major]))
      xeRemoveExtension(&registry().records[major]);
  registry().initialised = 0;
  for (Word &word : registry().moduleWords)
    word = 0;
}

// Aliases exist only as the accepted names of the table above.
void xeAddAliasName(XExtensionRecord *, const char *) {}
void xeHideExtension(XExtensionRecord *) {}
void xeUnhideExtension(XExtensionRecord *) {}

const char *xeTranslateExtensions() {
  char *text = newTempString(512);
  char *position = text;
  char *end = text + 512;
  *text = 0;
  for (unsigned major = 128; major < 256; ++major) {
    const XExtensionRecord &r = registry().records[major];
    if (holdsExtension(r))
      position = sxprintf(position, end, "%s %s, ", r.name, formatVersion(r.version));
  }
  if (position - text >= 2)
    position[-2] = 0;
  return text;
}

const char *xeGetStatus(const XExtensionRecord *record) {
  char *text = newTempString(80);
  char *position = sxprintf(text, text + 80, "#%u", record->majorOpcode);
  if (record->errorsSent)
    position = sxprintf(position, text + 80, ", %u err", record->errorsSent);
  if (record->answeredByProxy)
    sxprintf(position, text + 80, ", emu");
  return text;
}

XStatus xeError(const uint8_t *request, uint32_t index, uint32_t badValue, const char *text) {
  XExtensionRecord *record = xeGetExtension(request[0]);
  if (!record || !record->firstError) {
    logUNE();
    return xFailed(BadImplementation, badValue, text);
  }
  record->errorsSent++;
  return xFailed(static_cast<uint8_t>(record->firstError + index), badValue, text);
}
