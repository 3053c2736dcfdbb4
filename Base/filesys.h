// Files, directories, the host and the platform.
//
// Ownership: most results are static buffers of fileNameSize bytes that the
// next call of the same function overwrites; those named TempString live in
// the temporary-string ring. Main thread only, like every static buffer.
#pragma once

#include "Base/error.h"

#include <cstdint>
#include <ctime>

constexpr size_t fileNameSize = 1024;
constexpr size_t hostnameSize = 80;
constexpr size_t copyBlockSize = 16384;

// Files and names.

int isFileExisting(const char *path);
int isFilenamePipe(const char *path);
uint64_t getFileSize(const char *path);
// How many percent b is larger (negative: smaller) than a; 0 for a of 0.
int64_t sizeDifferenceInPercentage(uint64_t a, uint64_t b);
const char *changeFilenameSuffix(const char *name, const char *suffix);
// Null when the absolute name would not fit (a cut name names another file).
const char *getAbsoluteFilename(const char *name);
// Into the caller's buffer, always ending in '/'; false when it was cut.
bool makeDirectoryAbsolute(const char *directory, char *buffer, size_t size);
const char *getCurrentDir();
const char *getDirOfPath(const char *path);    // TempString, with the last '/'
const char *directoryOfPath(const char *path); // without it; "." and "/" for none and the root
const char *quoteFilename(const char *name);   // TempString when quoted
const char *string2filename(const char *text);
const char *bytes2string(uint64_t number);
uint64_t string2bytes(const char *text);
// "%<digits . ->n" becomes the number, then strftime for the local time.
char *resolveString(const char *format, int number, time_t seconds, char *out);
char *resolveFilename(const char *format, int number, time_t seconds, char *out);
const char *resolveSearchPath(const char *list);
// Every existing path matching the pattern (made absolute) goes to `add`, in
// sorted order; the pattern itself when nothing matches, and for "-". No
// shell is run. 1, or 0 when `add` refused (returned 0).
using PathSink = int (*)(Word data, const char *path);
int expandFilePattern(const char *pattern, PathSink add, Word data);
Error copyFile(const char *source, const char *destination);
Error createGhostFile(const char *path, uint64_t size, time_t modified);
Error checkLargeFileSupport();
Error toLogfile(const char *path, const char *format, ...) ZELVO_PRINTF(2, 3);

// Directories. Symbolic links are never followed into: copies copy the
// link, removals remove the link.

int isDirectoryExisting(const char *path);
int isDirectoryEmpty(const char *path);
const char *returnFilenameInDirectory(const char *path);
Error deleteAllFilesInDirectory(const char *path);
void getDirectoryTime(const char *path, uint32_t *changes, uint32_t *lastAccess);
// A new directory of mode 0700 named by the prefix and 8 random characters.
Error createRandomDirectory(const char *parent, const char *prefix, const char **name);
Error copyDirectoryTree(const char *source, const char *destination);
Error removeDirectoryTree(const char *path);

// Host and platform.

const char *getHostname();
// The host's own names and addresses, and every loopback and local
// interface address.
int isLocalHost(const char *host);
const char *getProgramTarget(); // what the program was built for, e.g. "Linux (x86_64)"
const char *getPlatformName();  // what it runs on, in the same form
const char *getPlatformVersion();
// The system's boot time in wall-clock seconds, 0 when unknown.
time_t getSystemBootTime();
// "Mmm dd yyyy" (the compiler's date) as yyyymmdd.
uint32_t getBuildNumber(const char *date);
int compareVersionString(const char *a, const char *b);
