#include "Proxy/model/cursor.h"

#include "Proxy/model/resource.h"

#include <cstdlib>

namespace {

void freeXCursorRecord(void *record, uint32_t) {
  auto *cursor = static_cast<XCursor *>(record);
  cursor->id = 0;
  unreferenceXCursor(cursor);
}

} // namespace

XCursor *newXCursor(uint32_t id) {
  setResourceTypeFunctions(resourceCursor, {freeXCursorRecord, nullptr});
  auto *cursor = static_cast<XCursor *>(calloc(1, sizeof(XCursor)));
  if (!cursor)
    return nullptr;
  cursor->id = id;
  // A failed registration frees the record through the type's function.
  return AddResource(id, resourceCursor, cursor) ? cursor : nullptr;
}

void unreferenceXCursor(XCursor *cursor) {
  if (!cursor)
    return;
  if (cursor->extraReferences > 0) {
    cursor->extraReferences--;
    return;
  }
  jixFreePointerImage(&cursor->image);
  jixFreePointerImages(cursor->frames, cursor->frameCount);
  free(cursor);
}

XCursor *findXCursor(uint32_t id) {
  return static_cast<XCursor *>(LookupIDByType(id, resourceCursor));
}

void setXCursorFrames(XCursor *cursor, PointerImage *frames, uint32_t count) {
  jixFreePointerImages(cursor->frames, cursor->frameCount);
  cursor->frames = count ? frames : nullptr;
  cursor->frameCount = frames ? count : 0;
  if (!count)
    jixFreePointerImages(frames, 0);
}

const PointerImage *getXCursorFrame(const XCursor *cursor, uint32_t index) {
  if (index == 0)
    return &cursor->image;
  return index - 1 < cursor->frameCount ? &cursor->frames[index - 1] : nullptr;
}
