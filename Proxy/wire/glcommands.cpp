#include "Proxy/wire/glcommands.h"

#include "Base/logging.h"
#include "Proxy/wire/glcommandrows.h"

#include <array>

const GLRenderCommand *const glRenderCommands = glrows::glRenderCommandRows;
const size_t glRenderCommandCount = std::size(glrows::glRenderCommandRows);
const GLVendorCommand *const glVendorCommands = glrows::glVendorCommandRows;
const size_t glVendorCommandCount = std::size(glrows::glVendorCommandRows);

namespace {

// The served values lie in a few dense ranges; a slot per value holds its
// row's index plus one, 0 for a hole.
struct ServedRange {
  uint32_t first, last;
};
constexpr ServedRange renderRanges[] = {{0, 301},     {2053, 2066}, {4096, 4134},
                                        {4180, 4282}, {4316, 4331}, {9900, 9901}};
constexpr ServedRange vendorRanges[] = {{1293, 1331}, {1422, 1428}, {65536, 65536}, {90000, 90079}};

template <size_t R> constexpr size_t slotCount(const ServedRange (&ranges)[R]) {
  size_t n = 0;
  for (const ServedRange &r : ranges)
    n += r.last - r.first + 1;
  return n;
}

template <size_t R> constexpr long slotOf(const ServedRange (&ranges)[R], uint32_t value) {
  size_t base = 0;
  for (const ServedRange &r : ranges) {
    if (value >= r.first && value <= r.last)
      return static_cast<long>(base + (value - r.first));
    base += r.last - r.first + 1;
  }
  return -1;
}

constexpr uint32_t keyOf(const GLRenderCommand &c) { return c.opcode; }
constexpr uint32_t keyOf(const GLVendorCommand &c) { return c.code; }

// Refuses to compile when a row lies outside the ranges or repeats a value.
template <size_t S, typename Row, size_t N, size_t R>
constexpr std::array<uint16_t, S> buildIndex(const Row (&rows)[N], const ServedRange (&ranges)[R]) {
  std::array<uint16_t, S> index{};
  for (size_t i = 0; i < N; ++i) {
    long slot = slotOf(ranges, keyOf(rows[i]));
    if (slot < 0 || index[static_cast<size_t>(slot)] != 0)
      throw "a row outside the served ranges, or a value written twice";
    index[static_cast<size_t>(slot)] = static_cast<uint16_t>(i + 1);
  }
  return index;
}
constexpr auto renderIndex = buildIndex<slotCount(renderRanges)>(glrows::glRenderCommandRows, renderRanges);
constexpr auto vendorIndex = buildIndex<slotCount(vendorRanges)>(glrows::glVendorCommandRows, vendorRanges);

template <typename Row, size_t N, size_t R, size_t S>
const Row *find(const Row (&rows)[N], const ServedRange (&ranges)[R],
                const std::array<uint16_t, S> &index, uint32_t value) {
  long slot = slotOf(ranges, value);
  if (slot < 0 || !index[static_cast<size_t>(slot)])
    return nullptr;
  return &rows[index[static_cast<size_t>(slot)] - 1];
}

// What the first piece carries of a command without a row: room for the
// header and the largest fixed part of the image commands.
constexpr uint32_t unknownFirstPart = 60;

} // namespace

const GLRenderCommand *findGLRenderCommand(uint32_t opcode) {
  return find(glrows::glRenderCommandRows, renderRanges, renderIndex, opcode);
}
const GLVendorCommand *findGLVendorCommand(uint32_t code) {
  return find(glrows::glVendorCommandRows, vendorRanges, vendorIndex, code);
}

uint32_t glLargeCommandFirstPart(const uint8_t *command, uint32_t length) {
  if (length < glcmd::largeHeader)
    return length;
  uint32_t opcode = loadField<uint32_t>(command + glcmd::largeOpcode);
  const GLRenderCommand *row = findGLRenderCommand(opcode);
  uint64_t first = unknownFirstPart;
  if (!row) {
    logWarning("GLX: Unknown large render command #%u", opcode);
  } else {
    first = uint64_t{glcmd::largeHeader} + row->fixed.bytes;
    uint64_t countAt = uint64_t{glcmd::largeHeader} + row->fixed.countAt;
    if (row->fixed.perCount && countAt + sizeof(uint32_t) <= length)
      first += uint64_t{row->fixed.perCount} * loadField<uint32_t>(command + countAt);
  }
  return first < length ? static_cast<uint32_t>(first) : length;
}
