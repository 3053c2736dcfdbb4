// The proxy's record of a client's cursor: its id, the holders besides the
// id, and the image read back from the server, one frame for a static
// cursor and one per frame for an animated one.
//
// Ownership: newXCursor makes the record and registers it in the resource
// table under the cursor type; from then on the table owns it. Freeing the
// id (FreeResource) sets the id to 0 and drops the id's hold; the record
// and its images go with the last hold (unreferenceXCursor). Holders
// (window cursors, grab cursors) add a hold by raising extraReferences
// themselves. Main thread only.
#pragma once

#include "XToolkit/jixpointer.h"

struct XCursor {
  uint32_t id; // 0 once the client has freed it while holders remain
  uint32_t extraReferences;
  PointerImage image; // the cursor itself, or its first frame
  // An animated cursor's frames after the first (a heap array made by
  // jixDuplicatePointerImages), none for a static cursor.
  PointerImage *frames;
  uint32_t frameCount; // entries of frames
};

// The zero-filled record registered under `id`; null when memory runs out
// (nothing is registered then).
XCursor *newXCursor(uint32_t id);
void unreferenceXCursor(XCursor *cursor);
XCursor *findXCursor(uint32_t id);
// Gives an animated cursor its further frames: the cursor takes the array
// (and frees the one it had).
void setXCursorFrames(XCursor *cursor, PointerImage *frames, uint32_t count);
// The frame at `index`: 0 is the image, the others the further frames;
// null beyond the last.
const PointerImage *getXCursorFrame(const XCursor *cursor, uint32_t index);
