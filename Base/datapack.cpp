#include "Base/datapack.h"

#include "Base/logging.h"

#include <cstdlib>

namespace {

DataPack pack(std::initializer_list<Word> words) {
  // malloc, not new: freeFunction releases it with free().
  auto *p = static_cast<Word *>(malloc(words.size() * sizeof(Word)));
  if (!p) {
    logProblem(outOfMemoryError());
    return nullptr;
  }
  size_t i = 0;
  for (Word w : words)
    p[i++] = w;
  return p;
}

} // namespace

DataPack pack3(Word a, Word b, Word c) { return pack({a, b, c}); }

DataPack pack6(Word a, Word b, Word c, Word d, Word e, Word f) {
  return pack({a, b, c, d, e, f});
}

DataPack pack7(Word a, Word b, Word c, Word d, Word e, Word f, Word g) {
  return pack({a, b, c, d, e, f, g});
}
