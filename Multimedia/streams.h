// Multimedia streams: selecting a stream from a specification and the
// profiles, opening it (nested), writing reference-counted data records to
// its sink (converted on the way), sharing a sink between streams, reading,
// closing and releasing.
//
// Ownership and threads:
// - Streams are the library's, in one list in selection order, made by
//   mmSelectStream and freed by mmUnuseStream. Selection, opening, writing,
//   flushing and closing run on the main thread.
// - A write side (the sink) is shared by the streams whose sinks are equal;
//   it holds the sink's descriptor, its output queue, its write task and its
//   error, and is freed by the last stream that lets it go. Workers of the
//   global thread pool touch only write sides and data records, never a
//   stream, so a stream can go while its records are still on their way.
// - Every write to a path or command sink goes through the pool (threaded)
//   or through the output queue flushed without blocking (buffered); a side
//   that asks for neither is made threaded, so a slow or stalled sink never
//   blocks the main thread.
// - Back-pressure: a sink takes at most mmSetWriteLimits' count of queued
//   records and bytes; mmWriteData refuses a record past that with
//   mmWriteFull (nothing is taken) and mmIsStreamWritable says when to try
//   again. Nothing sleeps on the main thread.
// - The last close of a sink waits a bounded time (mmSetCloseLimit) for
//   its records; after that the rest is dropped and the close reports it.
// - Sinks are shared only between streams of the same owner (the caller's
//   word, the multimedia extension's client), unless the profiles of both
//   set VLNsharedSink: the same path or command text in two clients' streams
//   would otherwise mix one client's data into another's recording.
// - A command sink runs a child (Multimedia/commands.h) that starts and
//   stops in the order loop: mmIsStreamStarting says while its pipes are
//   not open yet (nothing can be written then), mmIsStreamStopping while
//   the child of a closed stream has not ended. A command's failure is the
//   stream's error before any other.
// - Audio devices (a stream with audio channels): the paths are opened as
//   plain nodes and both halves of the device are set from the stream when
//   it opens, through the device layer of Multimedia/audio.h, which keeps
//   the device's record in the stream (`audio`); audio/pcm16be samples are
//   swapped before they are written.
// - Data records: one allocation for header and payload (unless they refer
//   to outside bytes); reference counts change under a lock.
#pragma once

#include "Base/error.h"
#include "Multimedia/audio.h"

#include <atomic>
#include <mutex>
#include <string>

struct MmConversion;
struct MmStreamSide;
struct Task;

enum class MmMethod : uint8_t { none = 0, path = 1, command = 2, off = 5 };

constexpr size_t mmErrorMax = 1023;
constexpr size_t mmNameMax = 2047;
constexpr size_t mmPathMax = 1023;

struct MmStream {
  MmStream *next, *previous;
  MmStreamSide *readSide; // always made; active only when the stream reads
  int readFd;
  MmStreamSide *writeSide; // null when the stream does not write
  MmConversion *writeConversion;
  MmConversion *readConversion;
  bool writeToSecondPipe;
  std::string contentType, name, description;
  uint8_t openCount;
  bool inChild;
  bool swapSamples;
  uint8_t audioChannels, audioBalance;
  uint32_t audioSampleRate;
  MmAudioInfo audio; // the device's settings, kept with the stream
  std::string parameters; // packed pair list without its end mark
  bool parametersCut;
  Word owner;
  uint64_t framesSubmitted; // since the first open, for per-stream headers
  std::mutex errorLock;
  bool errorFlag;
  char error[mmErrorMax + 1];
};

using MmFreeFunction = void (*)(void *data);

struct MmData {
  void *data;
  uint32_t size;
  uint16_t refCount;
  uint16_t repeat;
  MmStream *stream;   // main thread only: workers use `side`
  MmStreamSide *side; // the sink it goes to, set when it is written
  MmFreeFunction free;
  bool firstOfStream; // the first record the stream wrote since it opened
  uint64_t charged;   // bytes counted against the sink's limit
};

// Options of mmSelectStream.
enum : uint32_t { mmRead = 1, mmWrite = 2, mmThreadedByDefault = 4 };

// What mmWriteData did.
enum class MmWriteStatus { taken, full, failed };

Error mmSelectStream(const char *specification, const char *requestedType, uint32_t options, Word owner,
                     MmStream **stream);
Error mmOpenStream(MmStream *stream);
Error mmCloseStream(MmStream *stream);
void mmUnuseStream(MmStream *stream);
// The stream's error, else its sink's; a TempString copy, or null.
const char *mmGetStreamError(MmStream *stream);
bool mmIsStreamWritable(MmStream *stream);
bool mmIsStreamStarting(MmStream *stream);
bool mmIsStreamStopping(const MmStream *stream);
// The DISPLAY that child commands get (the proxy's own stays as it is).
void mmSetCommandDisplay(const char *display);
const char *mmGetStreamName(const MmStream *stream);
const char *mmGetStreamParameter(const MmStream *stream, const char *key);
bool mmHasStreamParameter(const MmStream *stream, const char *key, const char *value);
char *mmGetStreamParameters(const MmStream *stream);
int mmGetStreamFd(const MmStream *stream);
bool mmStreamReads(const MmStream *stream);
MmStream *mmFirstStream();

// Applies a packed pair list to a stream being selected; from a client's
// specification only profile selections and the keys marked for it.
void applyStreamSettings(const char *pairs, MmStream *stream, bool fromSpecification);

MmData *mmDuplicateData(MmStream *stream, const void *bytes, uint32_t size);
MmData *mmNewData(MmData *like, uint32_t size);
MmData *mmReferenceData(MmStream *stream, void *bytes, uint32_t size, MmFreeFunction free);
void mmNoFree(void *data);
void mmTakeData(MmData *record);
void mmUnreferenceData(MmData *record);
// The caller keeps its own reference and drops it afterwards.
MmWriteStatus mmWriteData(MmData *record, uint16_t repeat);
// Writes what the buffered sinks can take now, without blocking; true when
// some sink still holds data.
bool mmWriteStreams();
Error mmReadStream(MmStream *stream, uint8_t **bytes, int32_t *count);

void mmNewError(MmStream *stream, const char *format, ...) ZELVO_PRINTF(2, 3);
// Records a sink's error (any thread); the first one stays.
void mmNewSinkError(MmStreamSide *side, const char *format, ...) ZELVO_PRINTF(2, 3);

// The global pool's size for threaded sinks (the numberOfThreads setting);
// the pool is made at the first threaded open.
void mmSetThreadCount(uint32_t count);
// Queued records and bytes one sink takes before mmWriteData says full.
void mmSetWriteLimits(uint32_t records, uint64_t bytes);
// How long the last close of a sink waits for its records, in ms.
void mmSetCloseLimit(uint64_t ms);
// How long a write may stall before the sink fails, in ms.
void mmSetStallLimit(uint64_t ms);
