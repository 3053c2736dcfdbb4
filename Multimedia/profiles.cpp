#include "Multimedia/profiles.h"

#include "Base/logging.h"
#include "Base/namevalue.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr const char *profilesVariable = "FENVOX_PROFILES";
constexpr const char *defaultsProfileName = "VLNdefaultSettings";

// Grows by whole blocks of profiles, as the records never move once read
// (callers keep pointers to them).
// A plain array: the table lives to the end of the process, untouched by
// the destructors that run at exit.
constexpr size_t profileBlock = 1024;
constexpr size_t profileBlockMax = 64;
MmProfile *profileBlocks[profileBlockMax];
size_t profileBlockCount;
uint32_t profileCount;
bool loaded;

MmProfile *profileAt(uint32_t i) { return &profileBlocks[i / profileBlock][i % profileBlock]; }

MmProfile *appendProfile() {
  if (profileCount / profileBlock >= profileBlockCount) {
    MmProfile *block = profileBlockCount < profileBlockMax
                           ? static_cast<MmProfile *>(calloc(profileBlock, sizeof(MmProfile)))
                           : nullptr;
    if (!block)
      return nullptr;
    profileBlocks[profileBlockCount++] = block;
  }
  MmProfile *p = profileAt(profileCount);
  *p = MmProfile{};
  p->settings = static_cast<char *>(calloc(1, 1));
  if (!p->settings)
    return nullptr;
  ++profileCount;
  return p;
}

void copyCut(char *to, const char *from, size_t largest) {
  size_t n = strnlen(from, largest);
  memcpy(to, from, n);
  to[n] = 0;
}

void appendPair(std::string &list, const char *key, const char *value) {
  list.append(key).push_back(0);
  list.append(value).push_back(0);
}

// The first value of `key` in a packed list, or null.
const char *findInList(const char *list, const char *key) {
  const char *k, *v;
  for (const char *p = list; (p = mmNextPair(p, &k, &v));)
    if (strcasecmp(k, key) == 0)
      return v;
  return nullptr;
}

const char *defaultsValue(const char *key) {
  const MmProfile *defaults = findMmProfile(defaultsProfileName);
  return defaults ? findInList(defaults->settings, key) : nullptr;
}

// What a condition in the file sees: the defaults profile read so far and
// the built-in "Solaris".
bool conditionHolds(const std::string &key) {
  const char *v = defaultsValue(key.c_str());
  if (!v && strcasecmp(key.c_str(), "Solaris") == 0)
    v = "1";
  return v && atoi(v) != 0;
}

struct Reading {
  uint32_t droppedLine = 0; // the line of a failed condition
};

Error onProfilePair(const char *name, const char *value, uint32_t line, Word data) {
  Reading *r = fromWord<Reading>(data);
  if (strcasecmp(name, "Name") == 0) {
    MmProfile *p = appendProfile();
    if (!p)
      return outOfMemoryError();
    copyCut(p->name, value, mmProfileNameMax);
    return nullptr;
  }
  if (!profileCount)
    return nullptr;
  MmProfile *p = profileAt(profileCount - 1);
  if (strcasecmp(name, "Alias") == 0) {
    copyCut(p->alias[0] ? p->secondAlias : p->alias, value, mmProfileAliasMax);
    return nullptr;
  }
  std::string key = name;
  if (const char *colon = strchr(name, ':')) {
    if (!conditionHolds(std::string(name, colon))) {
      r->droppedLine = line;
      return nullptr;
    }
    key = colon + 1;
  } else if (r->droppedLine == line) {
    return nullptr; // the rest of a line whose condition failed
  }
  std::string list(p->settings, mmPairListSize(p->settings) - 1);
  appendPair(list, key.c_str(), value);
  list.push_back(0);
  char *grown = static_cast<char *>(malloc(list.size()));
  if (!grown)
    return outOfMemoryError();
  memcpy(grown, list.data(), list.size());
  free(p->settings);
  p->settings = grown;
  return nullptr;
}

// Expands the includes of one profile's settings into `out`; `path` holds
// the profiles being expanded, to stop cycles.
void expandInto(const MmProfile *profile, std::string &out, std::vector<const MmProfile *> &path,
                const MmProfile *top, bool &overflow) {
  path.push_back(profile);
  const char *k, *v;
  for (const char *p = profile->settings; (p = mmNextPair(p, &k, &v));) {
    if (*v) {
      if (out.size() + strlen(k) + strlen(v) + 2 + 1 > mmPairListMax) {
        overflow = true;
        continue;
      }
      appendPair(out, k, v);
      continue;
    }
    const MmProfile *included = findMmProfile(k);
    if (!included)
      continue;
    bool cycle = false;
    for (const MmProfile *q : path)
      cycle = cycle || q == included;
    if (cycle) {
      logWarning("Profile '%s' includes '%s' again inside itself; that include is dropped", top->name,
                 included->name);
      continue;
    }
    expandInto(included, out, path, top, overflow);
  }
  path.pop_back();
}

Error expandIncludes() {
  std::vector<char *> expanded(profileCount);
  for (uint32_t i = 0; i < profileCount; ++i) {
    std::string out;
    std::vector<const MmProfile *> path;
    bool overflow = false;
    expandInto(profileAt(i), out, path, profileAt(i), overflow);
    if (overflow)
      logWarning("Profile '%s' is longer than %zu bytes with its includes; the pairs past that are dropped",
                 profileAt(i)->name, mmPairListMax);
    out.push_back(0);
    expanded[i] = static_cast<char *>(malloc(out.size()));
    if (!expanded[i]) {
      for (char *e : expanded)
        free(e);
      return outOfMemoryError();
    }
    memcpy(expanded[i], out.data(), out.size());
  }
  // Replaced only now: an include sees the profile as the file wrote it.
  for (uint32_t i = 0; i < profileCount; ++i) {
    free(profileAt(i)->settings);
    profileAt(i)->settings = expanded[i];
  }
  return nullptr;
}

} // namespace

const char *mmNextPair(const char *p, const char **key, const char **value) {
  if (!p || !*p)
    return nullptr;
  *key = p;
  p += strlen(p) + 1;
  *value = p;
  return p + strlen(p) + 1;
}

size_t mmPairListSize(const char *list) {
  const char *p = list;
  const char *k, *v;
  const char *next;
  while ((next = mmNextPair(p, &k, &v)))
    p = next;
  return static_cast<size_t>(p - list) + 1;
}

void mmForgetProfiles() {
  for (uint32_t i = 0; i < profileCount; ++i)
    free(profileAt(i)->settings);
  for (size_t i = 0; i < profileBlockCount; ++i)
    free(profileBlocks[i]);
  profileBlockCount = 0;
  profileCount = 0;
  loaded = false;
}

Error mmInit() {
  if (loaded)
    return nullptr;
  const char *path = getenv(profilesVariable);
  if (!path)
    return newError("Environment variable %s not set - Be sure to start the wrapper script", profilesVariable);
  // A failed read leaves what it had read: a retry starts afresh.
  mmForgetProfiles();
  Reading reading;
  if (Error e = readConfigurationFile(path, onProfilePair, toWord(&reading)))
    return e;
  if (Error e = expandIncludes())
    return e;
  loaded = true;
  return nullptr;
}

bool mmProfilesLoaded() { return loaded; }

const char *mmGetParameter(const char *key) {
  if (const char *v = defaultsValue(key))
    return v;
  struct BuiltIn {
    const char *key, *value;
  };
  static const BuiltIn builtIns[] = {
      {"VLNlibName", "MMLib"},   {"VLNlibVersion", "1.0"},       {"VLNreadSize", "100000"},
      {"VLNwriteTimeout", "60000s"}, {"Solaris", "1"},
  };
  for (const BuiltIn &b : builtIns)
    if (strcasecmp(b.key, key) == 0)
      return b.value;
  if (strcasecmp(key, "VLNprofilesPath") == 0)
    return getenv(profilesVariable);
  if (strcasecmp(key, "VLNprofilesCount") == 0) {
    char *text = newTempString(16);
    snprintf(text, 16, "%u", profileCount);
    return text;
  }
  return "";
}

const MmProfile *findMmProfile(const char *name) {
  for (uint32_t i = 0; i < profileCount; ++i)
    if (strcasecmp(profileAt(i)->name, name) == 0)
      return profileAt(i);
  for (uint32_t i = 0; i < profileCount; ++i) {
    const MmProfile *p = profileAt(i);
    if ((p->alias[0] && strcasecmp(p->alias, name) == 0) ||
        (p->secondAlias[0] && strcasecmp(p->secondAlias, name) == 0))
      return p;
  }
  return nullptr;
}

uint32_t mmGetProfileCount() { return profileCount; }
const MmProfile *mmGetProfile(uint32_t index) { return index < profileCount ? profileAt(index) : nullptr; }

char *parseStreamSpecification(const char *text) {
  if (!text || !*text)
    return nullptr;
  std::string list;
  const char *cursor = text;
  while (*cursor) {
    char *name, *value;
    if (Error e = string2nameValuePair(&cursor, &name, &value)) {
      logProblem(e);
      return nullptr;
    }
    if (*name)
      appendPair(list, name, value);
    free(name);
    free(value);
    while (*cursor == ' ' || *cursor == '\t')
      ++cursor;
  }
  if (list.empty())
    return nullptr;
  list.push_back(0);
  char *out = static_cast<char *>(malloc(list.size()));
  if (out)
    memcpy(out, list.data(), list.size());
  return out;
}

const MmProfile *mmQueryStream(const char *query, uint32_t index) {
  char *pairs = parseStreamSpecification(query);
  if (!pairs)
    return nullptr;
  const MmProfile *found = nullptr;
  for (uint32_t i = 0; i < profileCount && !found; ++i) {
    const MmProfile *p = profileAt(i);
    bool all = true;
    const char *k, *v;
    for (const char *q = pairs; all && (q = mmNextPair(q, &k, &v));) {
      bool match = false;
      const char *pk, *pv;
      for (const char *s = p->settings; !match && (s = mmNextPair(s, &pk, &pv));)
        match = strcasecmp(pk, k) == 0 && (!*v || strcasecmp(pv, v) == 0);
      all = match;
    }
    if (all && index-- == 0)
      found = p;
  }
  free(pairs);
  return found;
}

char *mmFindParameter(const char *key, const char *specification) {
  char *pairs = parseStreamSpecification(specification);
  if (!pairs)
    return nullptr;
  const char *last = nullptr;
  const char *k, *v;
  for (const char *p = pairs; (p = mmNextPair(p, &k, &v));)
    if (strcasecmp(k, key) == 0)
      last = v;
  char *copy = last ? strdup(last) : nullptr;
  free(pairs);
  return copy;
}
