// Stand-in until the configuration language lands: the settings get their
// defaults, a first argument ":N" names the served display, and one meta
// screen with the two heads ":1.0" and ":1.1" is configured.
#include "Proxy/tandorparser.h"

#include "Base/base.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

Settings config;

static char *copyText(const char *text) { return text ? strdup(text) : nullptr; }

void initSettings(Settings *s) {
  *s = Settings{};
  s->connection = copyText(":0");
  s->connectTimeout = 20000;
  s->accessControl = 1;
  s->xdmcpHost = copyText("localhost");
  s->xdmcpPort = 177;
}

Settings *freeSettings(Settings *s) {
  for (char **text : {&s->logTarget, &s->connection, &s->authorization, &s->serverAuthorization,
                      &s->vendorText, &s->glxVendorString, &s->xdmcpHost, &s->xdmcpDisplayClass,
                      &s->xdmcpDisplayId, &s->xdmcpAuthorizationCookie, &s->comments}) {
    free(*text);
    *text = nullptr;
  }
  for (int i = 0; i < s->serverCommandCount; ++i)
    free(s->serverCommand[i]);
  free(s->serverCommand);
  s->serverCommand = nullptr;
  s->serverCommandCount = 0;
  while (ConfigMetaScreen *m = s->metaScreens) {
    List<ConfigMetaScreen>::unlink(s->metaScreens, m);
    free(m->name);
    free(m);
  }
  while (HeadConfig *h = s->heads) {
    List<HeadConfig>::unlink(s->heads, h);
    free(h->display);
    free(h->metaScreenName);
    free(h->glLibraries);
    free(h);
  }
  for (uint32_t i = 0; i < s->extensionChoiceCount; ++i)
    free(s->extensionChoices[i].name);
  free(s->extensionChoices);
  s->extensionChoices = nullptr;
  s->extensionChoiceCount = 0;
  return s;
}

static Error addDefaultHeads(Settings *s) {
  ConfigMetaScreen *m = static_cast<ConfigMetaScreen *>(calloc(1, sizeof *m));
  if (!m)
    return outOfMemoryError();
  m->name = copyText(".0");
  List<ConfigMetaScreen>::append(s->metaScreens, m);
  s->metaScreenCount = 1;
  for (const char *display : {":1.0", ":1.1"}) {
    HeadConfig *h = static_cast<HeadConfig *>(calloc(1, sizeof *h));
    if (!h)
      return outOfMemoryError();
    h->display = copyText(display);
    h->glLibraries = copyText("libGL:libGL.so.1");
    h->metaScreen = m;
    h->referenceIndex = -1;
    h->values.mask = 0x1;
    h->index = static_cast<uint32_t>(List<HeadConfig>::count(s->heads));
    List<HeadConfig>::append(s->heads, h);
  }
  return nullptr;
}

Error parseCommandLine(int argc, char **argv, int finish) {
  freeSettings(&config);
  initSettings(&config);
  int i = 0;
  if (argc > 0 && argv[0][0] == ':' && argv[0][1] >= '0' && argv[0][1] <= '9') {
    free(config.connection);
    config.connection = copyText(argv[i++]);
  }
  // Enough of the language to switch log types and keep the connection.
  for (; i < argc; ++i) {
    if (strcasecmp(argv[i], "noReset") == 0 && i + 1 < argc) {
      config.noReset = strcasecmp(argv[++i], "on") == 0;
    } else if (strcasecmp(argv[i], "log") == 0 && i + 1 < argc) {
      free(config.logTarget);
      config.logTarget = copyText(argv[++i]);
    } else if (strcasecmp(argv[i], "logTypes") == 0) {
      static const struct {
        const char *word;
        uint32_t bit;
      } words[] = {{"XErrors", logSwitchXErrors}, {"XHints", logSwitchXHints},
                   {"XClients", logSwitchXClients}, {"steps", logSwitchSteps},
                   {"progress", logSwitchSteps}};
      for (bool matched = true; matched && i + 1 < argc;) {
        matched = false;
        for (auto &w : words)
          if (strcasecmp(argv[i + 1], w.word) == 0) {
            config.logSwitches |= w.bit;
            matched = true;
          }
        if (matched)
          ++i;
      }
    }
  }
  return finish ? addDefaultHeads(&config) : nullptr;
}

const char *getWorkaroundNames(uint32_t) { return ""; }

HeadConfig *duplicateHeadConfig(const HeadConfig *head) {
  HeadConfig *copy = static_cast<HeadConfig *>(malloc(sizeof *copy));
  if (!copy)
    return nullptr;
  *copy = *head;
  copy->next = copy->previous = nullptr;
  copy->glLibraries = copyText(head->glLibraries);
  return copy;
}
