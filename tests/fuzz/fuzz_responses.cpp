// The response decoder: after a few requests of the served families went
// to the scripted server (so that replies find what they answer), the rest
// of the input is what the server sends: replies, events, errors and
// GenericEvents of any length, in any order.
#include "fuzz_fixture.h"

#include <X11/Xproto.h>

namespace {

// Requests whose replies have handlers of their own, and one without.
Bytes requestOf(uint8_t which, uint32_t window) {
  Bytes r;
  auto word = [&](uint32_t v) {
    size_t at = r.size();
    r.resize(at + 4);
    storeField<uint32_t>(r.data() + at, v);
  };
  switch (which % 5) {
  case 0: // GetProperty window, property, type, offset, length
    r = {X_GetProperty, 0, 6, 0};
    word(window), word(39), word(0), word(0), word(100);
    break;
  case 1: // QueryBestSize class, drawable, width, height
    r = {X_QueryBestSize, 0, 3, 0};
    word(window), word(16 | 16u << 16);
    break;
  case 2: // GetKeyboardMapping first keycode, count
    r = {X_GetKeyboardMapping, 0, 2, 0, 8, 20, 0, 0};
    break;
  case 3:
    r = {X_GetInputFocus, 0, 1, 0};
    break;
  default: // GetWindowAttributes: a reply without a handler of its own
    r = {X_GetWindowAttributes, 0, 2, 0};
    word(window);
  }
  return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider input(data, size);
  uint8_t flags = input.ConsumeIntegral<uint8_t>();
  FuzzSession session(flags & 1, true);
  uint8_t count = input.ConsumeIntegralInRange<uint8_t>(0, 8);
  for (uint8_t i = 0; i < count; ++i) {
    Bytes r = requestOf(input.ConsumeIntegral<uint8_t>(), fuzzHeads().screen.rootWindow);
    session.clientSends(r.data(), r.size());
  }
  session.serverTakes();
  while (input.remaining_bytes() && session.alive()) {
    Bytes piece = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(1, 8192));
    session.serverSends(piece.data(), piece.size());
    session.clientReads();
  }
  return 0;
}
