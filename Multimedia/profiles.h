// Multimedia profiles: the profiles file (FENVOX_PROFILES, name=value
// format) read once per process into one table of named profiles, the
// parameter lookups against the defaults profile, and stream
// specifications.
//
// Ownership: the profile table and every profile's settings belong to this
// unit, are filled by the first successful mmInit and kept to the end of the
// process (resets do not reload them). Packed pair lists returned by
// parseStreamSpecification and texts of mmFindParameter are heap blocks the
// caller frees with free(). Main thread only.
//
// Packed pair list: key, NUL, value, NUL, ... ended by an empty key.
//
// Differences a reader of the file format should know:
// - Includes (a bare word, or an empty value) are expanded after the read;
//   a profile that includes itself, directly or through others, has the
//   repeated include dropped with a warning, and a profile whose expanded
//   settings would pass 4,096 bytes keeps the whole pairs that fit and is
//   named in a warning.
// - The condition "Solaris" holds by default (its built-in value is 1): the
//   platform layer emulates that system's device model.
#pragma once

#include "Base/error.h"

constexpr size_t mmProfileNameMax = 59;
constexpr size_t mmProfileAliasMax = 39;
constexpr size_t mmPairListMax = 4096; // bytes with the end mark

struct MmProfile {
  char name[mmProfileNameMax + 1];
  char alias[mmProfileAliasMax + 1];
  char secondAlias[mmProfileAliasMax + 1];
  char *settings; // packed pair list, never null after a read
};

// Loads the profiles once per process; a failed read is tried again by the
// next call. Errors: "Environment variable %s not set - Be sure to start the
// wrapper script", the reader's, "Out of memory (%s:%d)".
Error mmInit();
// Whether a read succeeded.
bool mmProfilesLoaded();
// The first pair with that key in the defaults profile, else the built-in
// value, else "1" for "Solaris", else "". Null only for VLNprofilesPath
// without FENVOX_PROFILES.
const char *mmGetParameter(const char *key);
const MmProfile *findMmProfile(const char *name);
uint32_t mmGetProfileCount();
const MmProfile *mmGetProfile(uint32_t index);
// The packed pairs of a specification; null for an empty or unparsable text.
char *parseStreamSpecification(const char *text);
// The index-th profile (from 0) that matches every pair of the query.
const MmProfile *mmQueryStream(const char *query, uint32_t index);
// A heap copy of the last value of `key` in a stream specification, or null.
char *mmFindParameter(const char *key, const char *specification);

// Walking a packed pair list: the pair at `p`, and where the next begins;
// null at the end mark.
const char *mmNextPair(const char *p, const char **key, const char **value);
size_t mmPairListSize(const char *list); // bytes with the end mark

// For tests: forgets the table so that the next mmInit reads again.
void mmForgetProfiles();
