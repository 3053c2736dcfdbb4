// Settings that are read and kept while the feature they steer is not built
// yet. Start-up names each one in use in a warning, so that nobody relies on
// one that does nothing; an entry goes when its feature lands.
#include <strings.h>

#include <iterator>

#include "Base/logging.h"
#include "Proxy/config/parser.h"

namespace {

struct UnbuiltSetting {
  const char *name;
  // In use without being written (another route sets it), or null.
  bool (*inUse)(const Settings &);
};

constexpr UnbuiltSetting unbuiltSettings[] = {
    {"logTypes ExtensionDetails",
     [](const Settings &s) { return (s.logSwitches & logSwitchExtensionDetails) != 0; }},
};
static_assert(std::size(unbuiltSettings) <= 32, "one bit of givenUnbuilt per entry");

} // namespace

void noteSettingGiven(Settings *settings, const char *keyword) {
  for (size_t i = 0; i < std::size(unbuiltSettings); ++i)
    if (strcasecmp(unbuiltSettings[i].name, keyword) == 0)
      settings->givenUnbuilt |= 1u << i;
}

void warnUnbuiltSettings(const Settings *settings) {
  for (size_t i = 0; i < std::size(unbuiltSettings); ++i) {
    const UnbuiltSetting &u = unbuiltSettings[i];
    if ((settings->givenUnbuilt & (1u << i)) || (u.inUse && u.inUse(*settings)))
      logWarning("Setting '%s' has no effect yet", u.name);
  }
  for (uint32_t bit = 1; bit; bit <<= 1)
    if (settings->workarounds & bit & ~workaroundsRead)
      logWarning("Setting 'workarounds %s' has no effect yet", getWorkaroundNames(bit));
}
