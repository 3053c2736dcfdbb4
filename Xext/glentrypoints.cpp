#include "Xext/glentrypoints.h"

#include "Base/logging.h"
#include "Xext/plugin.h"

#include <cstring>
#include <type_traits>

namespace {

// A stub per function type: takes what the real function takes, does
// nothing, and returns a zero value of its result type.
template <typename F> struct Stub;
template <typename R, typename... A> struct Stub<R (*)(A...)> {
  static R call(A...) {
    if constexpr (!std::is_void_v<R>)
      return R{};
  }
};
template <typename F> void (*stubOf())() { return reinterpret_cast<void (*)()>(&Stub<F>::call); }

} // namespace

const GLEntryRow glEntryRows[] = {
#define GL_VERSION_ROW(name, code)                                                                \
  {#name, GLEntryNeed::version, code, nullptr, offsetof(GLEntryPoints, name),                 \
   stubOf<decltype(&::name)>()},
#define GL_EXTENSION_ROW(name, ext)                                                               \
  {#name, GLEntryNeed::extension, 0, ext, offsetof(GLEntryPoints, name),                   \
   stubOf<decltype(&::name)>()},
#define GL_PLACEHOLDER_ROW(name)                                                                  \
  {#name, GLEntryNeed::none, 0, nullptr, offsetof(GLEntryPoints, name), stubOf<decltype(&::name)>()},
#include "Xext/glentrylist.h"
#undef GL_VERSION_ROW
#undef GL_EXTENSION_ROW
#undef GL_PLACEHOLDER_ROW
};
const size_t glEntryRowCount = sizeof glEntryRows / sizeof glEntryRows[0];
static_assert(sizeof(GLEntryPoints) == sizeof glEntryRows / sizeof glEntryRows[0] * sizeof(void *),
              "one slot per row");

namespace {

void setSlot(GLEntryPoints *table, const GLEntryRow &row, void (*function)()) {
  memcpy(reinterpret_cast<char *>(table) + row.offset, &function, sizeof function);
}

} // namespace

void stubGLEntryPoints(GLEntryPoints *table) {
  for (size_t i = 0; i < glEntryRowCount; ++i)
    setSlot(table, glEntryRows[i], glEntryRows[i].stub);
}

Error resolveGLEntryPoints(Plugin *library, uint32_t glVersion, GLEntryPoints *table) {
  uint32_t held = glVersion;
  for (size_t i = 0; i < glEntryRowCount; ++i) {
    const GLEntryRow &row = glEntryRows[i];
    PluginFunction function;
    Error missing = getPluginFunction(library, row.name, &function);
    if (!missing) {
      setSlot(table, row, function);
      continue;
    }
    setSlot(table, row, row.stub);
    switch (row.need) {
    case GLEntryNeed::version:
      if (held == row.version && held > 64) {
        --held;
        logStep("Vitrum: No %s(), downgrading to GL %u.%u ...", row.name, held / 64, held % 64);
      } else if (held > row.version) {
        // The rest stays stubbed: the table is never used after a failed load.
        for (size_t j = i + 1; j < glEntryRowCount; ++j)
          setSlot(table, glEntryRows[j], glEntryRows[j].stub);
        return missing;
      }
      break;
    case GLEntryNeed::extension:
      logStep("Vitrum: No %s() for %s ...", row.name, row.extension);
      break;
    case GLEntryNeed::none:
      break;
    }
  }
  return nullptr;
}
