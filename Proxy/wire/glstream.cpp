#include "Proxy/wire/glstream.h"

#include "Base/logging.h"
#include "Base/valuetext.h"
#include "Proxy/wire/byteswap.h"

#include <cstring>

namespace {

const char *(*peerNamer)() = nullptr;

const char *peerName() {
  const char *name = peerNamer ? peerNamer() : nullptr;
  return name ? name : "a client";
}

// A format for the outgoing direction: its special layout, if any, with the
// negative number. Formats of the table are short; a longer one than the
// buffer takes is used as it is.
const char *outgoingFormat(const char *format, char (&buffer)[32]) {
  const char *layout = strchr(format, 'H');
  size_t length = strlen(format);
  if (!layout || layout[1] == '-' || length + 2 > sizeof buffer)
    return format;
  size_t at = static_cast<size_t>(layout - format) + 1;
  memcpy(buffer, format, at);
  buffer[at] = '-';
  memcpy(buffer + at + 1, layout + 1, length - at + 1);
  return buffer;
}

void swapByFormat(const char *format, uint8_t *start, uint8_t *end, bool incoming) {
  char buffer[32];
  swapf(incoming ? format : outgoingFormat(format, buffer), start, end);
}

// The header of a command, in the proxy's order after an incoming
// conversion and before an outgoing one.
struct HeaderForm {
  uint32_t size;
  const char *format;
};
constexpr HeaderForm smallForm{glcmd::smallHeader, "ss"};
constexpr HeaderForm largeForm{glcmd::largeHeader, "ii"};

uint32_t loadLength(const uint8_t *p, bool large) {
  return large ? loadField<uint32_t>(p + glcmd::largeLength)
               : loadField<uint16_t>(p + glcmd::smallLength);
}
uint32_t loadOpcode(const uint8_t *p, bool large) {
  return large ? loadField<uint32_t>(p + glcmd::largeOpcode)
               : loadField<uint16_t>(p + glcmd::smallOpcode);
}

// Both walks: the header converted before (incoming) or after (outgoing)
// its fields are read. A large command longer than the data is converted
// as far as it goes; a small one is left.
void swapCommands(uint8_t *p, uint8_t *end, bool large, bool incoming) {
  const HeaderForm &form = large ? largeForm : smallForm;
  while (static_cast<size_t>(end - p) >= form.size) {
    if (incoming && large)
      swapf(form.format, p, p + form.size);
    uint32_t length = incoming && !large ? swapCard16(loadField<uint16_t>(p)) : loadLength(p, large);
    if (length < form.size)
      return;
    bool cut = length > static_cast<size_t>(end - p);
    if (cut && !large)
      return;
    uint8_t *commandEnd = cut ? end : p + length;
    if (incoming && !large)
      swapf(form.format, p, p + form.size);
    glSwapRenderPayload(loadOpcode(p, large), p + form.size, commandEnd, incoming);
    if (!incoming)
      swapf(form.format, p, p + form.size);
    if (cut)
      return;
    p = commandEnd;
  }
}

// A payload by its row's format; without a row it stays as it is.
void swapPayload(const char *format, const char *kind, uint32_t value, uint8_t *start,
                 uint8_t *end, bool incoming) {
  if (!format) {
    logWarning("GLX: Unsupported %s command #%u (%s) to swap by %s", kind, value,
               formatBytes(static_cast<uint64_t>(end - start)), peerName());
    return;
  }
  swapByFormat(format, start, end, incoming);
}

} // namespace

bool GLCommandWalk::next(GLCommand &command) {
  uint32_t header = large ? glcmd::largeHeader : glcmd::smallHeader;
  if (rest() < header)
    return false;
  uint32_t length = loadLength(p, large);
  if (length < header || length > rest())
    return false;
  command = {loadOpcode(p, large), p + header, length - header};
  p += length;
  return true;
}

void glSwapRenderPayload(uint32_t opcode, uint8_t *start, uint8_t *end, bool incoming) {
  const GLRenderCommand *row = findGLRenderCommand(opcode);
  swapPayload(row ? row->swap : nullptr, "render", opcode, start, end, incoming);
}

void glSwapVendorPayload(uint32_t code, uint8_t *start, uint8_t *end, bool incoming) {
  const GLVendorCommand *row = findGLVendorCommand(code);
  swapPayload(row ? row->swap : nullptr, "vendor", code, start, end, incoming);
}

void glSwapSmallCommands(uint8_t *data, size_t length, bool incoming) {
  swapCommands(data, data + length, false, incoming);
}

void glSwapLargeCommands(uint8_t *data, size_t length, bool incoming) {
  swapCommands(data, data + length, true, incoming);
}

void setGLSwapPeerNamer(const char *(*namer)()) { peerNamer = namer; }
