// GL support around the GLFeatures record (Proxy/model/xvisual.h): the
// extension lists, folding one head's features into its meta screen's, the
// log text of a record, the GLX-to-GL version rule, and which GLX minor
// opcodes each GLX version has. (The fixed first parts of large render
// commands follow from the GL command table, Proxy/wire/glcommands.h.)
//
// Ownership: pure functions over records their callers own; the texts they
// return live in the temporary-string ring, except nextGLExt's name, which
// lies in one static buffer that the next call overwrites. Main thread only.
#pragma once

#include "Proxy/model/xvisual.h"

#include <cstddef>
#include <cstdint>

// Extension lists: names separated by blanks; a name counts as present when
// it occurs anywhere in the text (so "GL_EXT_texture" is present in a list
// that holds only "GL_EXT_texture3D").
bool hasGLExt(const char *name, const GLFeatures *features);
bool hasGLXExt(const char *name, const GLFeatures *features);
void addGLExt(const char *name, GLFeatures *features);
void addGLXExt(const char *name, GLFeatures *features);
// Appends `name` to the list of `size` bytes unless it is present there.
void addExtToList(const char *name, char *list, size_t size);
// The next name from the cursor (which moves past it and one blank), or null.
const char *nextGLExt(const char **cursor);
// Takes the first occurrence of `name` out of the list.
void removeGLExt(const char *name, char *list);

void copyGLFeatures(const GLFeatures *from, GLFeatures *to);
// Lowers `accumulated` to what `from` also has; the environment variables
// glVersion, glTextureUnits, glTextureLevels and glExtensions override.
void adjustGLFeatures(const GLFeatures *from, GLFeatures *accumulated);
const char *translateGLFeatures(const GLFeatures *features);

// The GL version a GLX version implies (version codes, major × 64 + minor).
uint16_t glx2glVersion(uint16_t glxVersion);
// The GL version code of a version text ("2.1 Mesa ..."), 0 without a '.'.
uint16_t parseGLVersion(const char *text);

// The lowest GLX version code under which a GLX minor opcode is served; 0
// for a minor that no version has.
uint16_t glxMinorFirstVersion(uint32_t minor);
inline bool isGLXMinorOfVersion(uint32_t minor, uint16_t version) {
  uint16_t first = glxMinorFirstVersion(minor);
  return first && first <= version;
}

// GL enum names for log texts: the token name without "GL_" of the first
// token of that value in the GL headers (gl.h, then glext.h), else the
// value as "0x%04X" in one static buffer that the next unnamed value
// overwrites.
struct GLEnumName {
  uint32_t value;
  const char *name;
};
extern const GLEnumName glEnumNames[]; // sorted by value, generated
extern const size_t glEnumNameCount;
const char *glGetEnumString(uint32_t value);
// Bytes of one element of a GL data type; another type is named in a
// warning and counts as 1.
uint32_t glGetDatatypeSize(uint32_t type);
