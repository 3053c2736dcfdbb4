// A server's RENDER formats for tests without a server: two screens that
// each list the same two kinds (an alpha format and a depth-24 one, which
// each screen's one visual uses) under ids of their own, as Xvfb does.
//
// Ownership: the array readTwoScreenFormats returns is the module's, which
// frees it. Main thread.
#pragma once

#include "Base/base.h"
#include "Proxy/model/xvisual.h"
#include "Proxy/wire/xprotocol.h"

#include <cstdint>
#include <vector>

struct RenderServerFormat {
  uint32_t id;
  uint8_t depth;
  uint16_t redShift, redMask, alphaMask;
};
// Screen 0's formats, then screen 1's.
inline const RenderServerFormat twoScreenFormats[] = {
    {0x24, 8, 0, 0, 0xff}, {0x29, 24, 16, 0xff, 0}, {0x41, 8, 0, 0, 0xff}, {0x46, 24, 16, 0xff, 0}};
inline const uint32_t twoScreenVisuals[2] = {0x21, 0x60}, twoScreenVisualFormats[2] = {0x29, 0x46};
// The server's RENDER minor version (its major is 0).
inline int renderServerMinor = 11;

inline XPictureFormat *readTwoScreenFormats(int *major, int *minor, uint32_t *count) {
  namespace r = xext::render;
  std::vector<uint8_t> reply(32, 0);
  auto word = [&](uint32_t v) {
    size_t at = reply.size();
    reply.resize(at + 4);
    storeField<uint32_t>(reply.data() + at, v);
  };
  for (const RenderServerFormat &f : twoScreenFormats) {
    size_t at = reply.size();
    reply.resize(at + r::PICTFORMINFO::size, 0);
    uint8_t *p = reply.data() + at;
    storeField<uint32_t>(p + r::PICTFORMINFO::id, f.id);
    p[r::PICTFORMINFO::type] = 1;
    p[r::PICTFORMINFO::depth] = f.depth;
    storeField<uint16_t>(p + r::PICTFORMINFO::direct + r::DIRECTFORMAT::redShift, f.redShift);
    storeField<uint16_t>(p + r::PICTFORMINFO::direct + r::DIRECTFORMAT::redMask, f.redMask);
    storeField<uint16_t>(p + r::PICTFORMINFO::direct + r::DIRECTFORMAT::alphaMask, f.alphaMask);
  }
  for (int s = 0; s < 2; ++s) {
    word(1); // one depth
    word(0); // no fallback
    word(24 | 1 << 16);
    word(0);
    word(twoScreenVisuals[s]);
    word(twoScreenVisualFormats[s]);
  }
  storeField<uint32_t>(reply.data() + r::QueryPictFormatsReply::numFormats, 4);
  storeField<uint32_t>(reply.data() + r::QueryPictFormatsReply::numScreens, 2);
  *major = 0;
  *minor = renderServerMinor;
  return parseXPictureFormats(reply.data(), reply.size(), count);
}
