#include "Multimedia/streams.h"

#include "Base/fd.h"
#include "Base/filesys.h"
#include "Base/logging.h"
#include "Base/outbuffer.h"
#include "Base/strings.h"
#include "Base/threadpool.h"
#include "Base/valuetext.h"
#include "Multimedia/audio.h"
#include "Multimedia/commands.h"
#include "Multimedia/conversions.h"
#include "Multimedia/profiles.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <utility>
#include <vector>

struct MmStreamSide {
  bool active, threaded, buffered;
  MmMethod method;
  uint8_t shareCount; // further streams using this side
  uint8_t openCount;
  uint8_t gain;
  std::string audioPorts, path, command;
  uint8_t pipes;
  uint32_t blockSize;
  MmChild *child; // the command's child, on the side whose command runs
  bool sharedAcrossOwners;
  Word owner;
  // Read side.
  uint8_t *readBuffer;
  uint32_t readSize;
  // Write side: the sink, shared by every stream that shares it.
  int fd;
  Task *writeTask;
  OutBuffer queue;
  bool queueMade;
  std::atomic<uint32_t> queuedRecords;
  std::atomic<uint64_t> queuedBytes;
  std::atomic<bool> abandon; // the last close stopped waiting
  std::mutex errorLock;
  bool errorFlag;
  char error[mmErrorMax + 1];
  // Conversions of streams that closed while the sink stayed open: their
  // records may still be converting, so they are let go with the sink.
  std::vector<MmConversion *> heldConversions;
};

namespace {

MmStream *streams;
std::string commandDisplay;
uint32_t threadCount = 2;
uint32_t recordLimit = 256;
uint64_t byteLimit = 64ull << 20;
uint64_t closeLimit = 10000;
uint64_t stallLimit = writeAllStallLimit;

uint64_t nowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

MmStreamSide *newSide() {
  MmStreamSide *side = new MmStreamSide{};
  side->fd = -1;
  side->gain = 127;
  return side;
}

uint8_t gainOf(const char *key) {
  const char *v = mmGetParameter(key);
  return *v ? static_cast<uint8_t>(atoi(v)) : 127;
}

void freeSide(MmStreamSide *side) {
  if (!side)
    return;
  free(side->readBuffer);
  mmForgetChild(side->child);
  if (side->queueMade)
    freeOutBuffer(&side->queue);
  delete side;
}

void recordInto(std::mutex &lock, bool &flag, char *text, const char *message) {
  std::lock_guard<std::mutex> guard(lock);
  snprintf(text, mmErrorMax + 1, "%s", message);
  flag = true;
}

// Appends a pair to the stream's parameters unless they would pass the
// limit (then the stream notes that they were cut).
void addParameter(MmStream *stream, const char *key, const char *value) {
  size_t more = strlen(key) + strlen(value) + 2;
  if (stream->parameters.size() + more + 1 > mmPairListMax) {
    stream->parametersCut = true;
    return;
  }
  stream->parameters.append(key).push_back(0);
  stream->parameters.append(value).push_back(0);
}

// ---------------------------------------------------------------- keys

enum Acts : uint8_t { onStream, onRead, onWrite, onBoth };

struct KeyRow {
  const char *key;
  Acts acts;
  bool fromSpecification;
  void (*apply)(MmStream *stream, MmStreamSide *side, const char *value);
};

uint8_t low8(const char *v) { return static_cast<uint8_t>(atoi(v)); }

void setPath(MmStreamSide *side, const char *v) {
  side->method = MmMethod::path;
  side->path.assign(v, strnlen(v, mmPathMax));
}

const KeyRow keyTable[] = {
    {"VLNdescription_en", onStream, true, [](MmStream *s, MmStreamSide *, const char *v) { s->description = v; }},
    {"VLNreadSize", onRead, true,
     [](MmStream *, MmStreamSide *side, const char *v) { side->readSize = static_cast<uint32_t>(atoi(v)); }},
    {"VLNreadInterval", onRead, true, nullptr},
    {"VLNreadThreaded", onRead, true, [](MmStream *, MmStreamSide *side, const char *v) { side->threaded = atoi(v) != 0; }},
    {"VLNwriteBuffered", onWrite, true, [](MmStream *, MmStreamSide *side, const char *v) { side->buffered = atoi(v) != 0; }},
    {"VLNwriteThreaded", onWrite, true, [](MmStream *, MmStreamSide *side, const char *v) { side->threaded = atoi(v) != 0; }},
    {"VLNreadCmd", onRead, false,
     [](MmStream *s, MmStreamSide *side, const char *v) {
       side->method = MmMethod::command;
       side->command = v;
       s->readFd = -1;
     }},
    {"VLNwriteCmd", onWrite, false,
     [](MmStream *, MmStreamSide *side, const char *v) {
       side->method = MmMethod::command;
       side->command = v;
       side->fd = -1;
     }},
    {"VLNreadPipes", onRead, false, [](MmStream *, MmStreamSide *side, const char *v) { side->pipes = low8(v); }},
    {"VLNwritePipes", onWrite, false, [](MmStream *, MmStreamSide *side, const char *v) { side->pipes = low8(v); }},
    {"VLNreadNeedsSigTerm", onRead, true, nullptr},
    {"VLNwriteNeedsSigTerm", onWrite, true, nullptr},
    {"VLNreadPath", onRead, false, [](MmStream *, MmStreamSide *side, const char *v) { setPath(side, v); }},
    {"VLNwritePath", onWrite, false, [](MmStream *, MmStreamSide *side, const char *v) { setPath(side, v); }},
    {"VLNpath", onBoth, false, [](MmStream *, MmStreamSide *side, const char *v) { setPath(side, v); }},
    {"VLNwriteOff", onWrite, true, [](MmStream *, MmStreamSide *side, const char *) { side->method = MmMethod::off; }},
    {"VLNreadAudioPorts", onRead, true, [](MmStream *, MmStreamSide *side, const char *v) { side->audioPorts = v; }},
    {"VLNwriteAudioPorts", onWrite, true, [](MmStream *, MmStreamSide *side, const char *v) { side->audioPorts = v; }},
    {"VLNblockSize", onBoth, true,
     [](MmStream *, MmStreamSide *side, const char *v) { side->blockSize = static_cast<uint32_t>(atoi(v)); }},
    {"VLNcontentType", onStream, true, [](MmStream *s, MmStreamSide *, const char *v) { s->contentType = v; }},
    {"VLNaudioChannels", onStream, true, [](MmStream *s, MmStreamSide *, const char *v) { s->audioChannels = low8(v); }},
    {"VLNaudioSampleRate", onStream, true,
     [](MmStream *s, MmStreamSide *, const char *v) { s->audioSampleRate = static_cast<uint32_t>(atoi(v)); }},
    {"VLNaudioBalance", onStream, true, [](MmStream *s, MmStreamSide *, const char *v) { s->audioBalance = low8(v); }},
    {"VLNreadAudioVolume", onRead, true, [](MmStream *, MmStreamSide *side, const char *v) { side->gain = low8(v); }},
    {"VLNwriteAudioVolume", onWrite, true, [](MmStream *, MmStreamSide *side, const char *v) { side->gain = low8(v); }},
    // Profile only: lets streams of different owners share this sink.
    {"VLNsharedSink", onWrite, false,
     [](MmStream *, MmStreamSide *side, const char *v) { side->sharedAcrossOwners = atoi(v) != 0; }},
};

const KeyRow *findKey(const char *key) {
  for (const KeyRow &row : keyTable)
    if (strcasecmp(row.key, key) == 0)
      return &row;
  return nullptr;
}

void applySettings(const char *pairs, MmStream *stream, bool fromSpecification, int depth) {
  const char *k, *v;
  for (const char *p = pairs; (p = mmNextPair(p, &k, &v));) {
    bool include = strcasecmp(k, "VLNname") == 0 || !*v;
    if (include) {
      // Profiles are expanded already; the depth only guards a profile
      // naming itself through VLNname.
      const MmProfile *profile = findMmProfile(*v ? v : k);
      if (profile && depth < 8)
        applySettings(profile->settings, stream, false, depth + 1);
      continue;
    }
    const KeyRow *row = findKey(k);
    // A client's specification chooses profiles and a few stream keys;
    // commands, paths, pipes and anything the library does not know come
    // from the profiles file alone.
    if (fromSpecification && (!row || !row->fromSpecification))
      continue;
    if (row && row->apply) {
      if ((row->acts == onRead || row->acts == onBoth) && stream->readSide->active)
        row->apply(stream, stream->readSide, v);
      if ((row->acts == onWrite || row->acts == onBoth) && stream->writeSide)
        row->apply(stream, stream->writeSide, v);
      if (row->acts == onStream)
        row->apply(stream, nullptr, v);
    }
    addParameter(stream, k, v);
  }
}

bool sinksEqual(const MmStreamSide *a, const MmStreamSide *b) {
  if (a->method != b->method)
    return false;
  if (a->owner != b->owner && !(a->sharedAcrossOwners && b->sharedAcrossOwners))
    return false;
  switch (a->method) {
  case MmMethod::path:
    return a->path == b->path;
  case MmMethod::command:
    return a->command == b->command && (a->pipes >= 2 || b->pipes >= 2);
  default:
    return true;
  }
}

void freeStream(MmStream *stream) {
  if (stream->readSide && stream->readSide->shareCount == 0)
    freeSide(stream->readSide);
  delete stream;
}

// ---------------------------------------------------------------- writing

// Writes the whole block, waiting while the descriptor is full, until the
// sink has stalled past the limit or its last close gave up.
Error writeToSink(MmStreamSide *side, const uint8_t *bytes, size_t count) {
  uint64_t stalledSince = 0;
  while (count) {
    if (side->abandon.load())
      return newError("the stream was closed before this data could be written");
    ssize_t n = write(side->fd, bytes, count);
    if (n > 0) {
      bytes += n;
      count -= static_cast<size_t>(n);
      stalledSince = 0;
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno != EAGAIN)
      return newError("%s", describeErrno(errno));
    uint64_t now = nowMs();
    if (!stalledSince)
      stalledSince = now;
    else if (now - stalledSince >= stallLimit)
      return newError("the sink took nothing for %s", formatMilliseconds(stallLimit));
    pollfd p{side->fd, POLLOUT, 0};
    poll(&p, 1, 100);
  }
  return nullptr;
}

bool sideHasError(MmStreamSide *side) {
  std::lock_guard<std::mutex> guard(side->errorLock);
  return side->errorFlag;
}

void releaseCharge(MmStreamSide *side, MmData *record) {
  side->queuedBytes -= record->charged;
  side->queuedRecords -= 1;
  record->charged = 0;
}

void writeDataToSink(MmData *record) {
  if (!record)
    return;
  MmStreamSide *side = record->side;
  // After a failure the sink takes nothing more: the stream reports it.
  for (uint16_t i = 0; i < record->repeat && !sideHasError(side); ++i)
    if (Error e = writeToSink(side, static_cast<const uint8_t *>(record->data), record->size))
      mmNewSinkError(side, "Writing to %s failed: %s", side->path.empty() ? side->command.c_str() : side->path.c_str(),
                     e);
  releaseCharge(side, record);
  mmUnreferenceData(record);
}

MmData *convertRecord(MmConversion *conversion, MmData *record) {
  return conversion && conversion->convert ? conversion->convert(conversion->state, record) : record;
}

struct WriteJob {
  MmData *record;
  MmConversion *conversion;
};

void writeDataSubTask(Word argument, SubTask *st) {
  WriteJob *job = fromWord<WriteJob>(argument);
  MmData *record = job->record;
  MmStreamSide *side = record->side;
  uint64_t charged = record->charged;
  MmData *out = side->abandon.load() ? nullptr : convertRecord(job->conversion, record);
  free(job);
  if (!out) {
    if (side->abandon.load())
      mmUnreferenceData(record);
    side->queuedBytes -= charged;
    side->queuedRecords -= 1;
  }
  int status = 0;
  if (Error e = saveSubTaskResult(st, toWord(out), &status)) {
    mmNewSinkError(side, "%s", e);
    return;
  }
  if (!status)
    return;
  Error e = nullptr;
  while (TaskResults *r = tryGetTaskResultsInSubTask(st, &e)) {
    for (uint32_t i = 0; i < r->count; ++i)
      writeDataToSink(fromWord<MmData>(r->values[i]));
    freeTaskResults(r);
  }
  if (e)
    mmNewSinkError(side, "%s", e);
}

void writeLeftovers(TaskResults *r) {
  if (!r)
    return;
  for (uint32_t i = 0; i < r->count; ++i)
    writeDataToSink(fromWord<MmData>(r->values[i]));
  freeTaskResults(r);
}

// ---------------------------------------------------------------- paths

struct PortWord {
  const char *word;
  uint32_t bit;
};

const PortWord recordPorts[] = {{"mic", 0x01},  {"line-in", 0x02}, {"cd", 0x04},   {"spdif", 0x08},
                                {"AUX1", 0x10}, {"AUX2", 0x20},    {"mixer", 0x40}};
const PortWord playPorts[] = {{"speaker", 0x01}, {"headphone", 0x02}, {"line-out", 0x04},
                              {"spdif", 0x08},   {"AUX1", 0x10},      {"AUX2", 0x20}};

struct ContentEncoding {
  const char *type;
  uint32_t encoding, precision;
  bool swap;
};

const ContentEncoding contentEncodings[] = {{"audio/u-law8", mmAudioULaw, 8, false},
                                            {"audio/a-law8", mmAudioALaw, 8, false},
                                            {"audio/pcm8", mmAudioLinear8, 8, false},
                                            {"audio/pcm16be", mmAudioLinear, 16, true},
                                            {"audio/pcm16le", mmAudioLinear, 16, false}};

// Sets one half of the device from the stream and the side; the device
// layer keeps the record with the stream.
void setupAudioHalf(MmStream *stream, MmStreamSide *side, int fd, bool reading) {
  MmAudioInfo info;
  mmAudioGetInfo(stream->audio, &info);
  if (info.softwareFeatures & 1)
    mmAudioMixerMultipleOpen(fd);
  MmAudioHalf &half = reading ? info.record : info.play;
  uint32_t ports = 0;
  for (const PortWord &p : reading ? std::span<const PortWord>(recordPorts) : std::span<const PortWord>(playPorts))
    if (side->audioPorts.find(p.word) != std::string::npos)
      ports |= p.bit;
  if (ports)
    half.port = ports;
  if (stream->audioChannels)
    half.channels = stream->audioChannels;
  if (stream->audioSampleRate)
    half.sampleRate = stream->audioSampleRate;
  if (side->gain != 127)
    half.gain = side->gain * 255u / 100u;
  if (stream->audioBalance != 101)
    half.balance = static_cast<uint8_t>(stream->audioBalance * 64u / 100u);
  for (const ContentEncoding &c : contentEncodings)
    if (stream->contentType == c.type) {
      half.encoding = c.encoding;
      half.precision = c.precision;
      if (c.swap)
        stream->swapSamples = true;
    }
  mmAudioSetInfo(&stream->audio, info);
  if (reading && side->blockSize) {
    info.record.bufferSize = side->blockSize;
    mmAudioSetInfo(&stream->audio, info);
  }
}

Error openPaths(MmStream *stream) {
  MmStreamSide *r = stream->readSide;
  MmStreamSide *w = stream->writeSide;
  if (r->active) {
    stream->readFd = open(r->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (stream->readFd < 0)
      return newError("Can't open '%s' for %s: %s", r->path.c_str(), stream->description.c_str(),
                      describeErrno(errno));
  }
  if (w && w->openCount == 0) {
    // The file must exist: a stream never creates files.
    w->fd = open(w->path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (w->fd < 0) {
      Error e = newError("Can't open '%s' for %s: %s", w->path.c_str(), stream->description.c_str(),
                         describeErrno(errno));
      if (stream->readFd > 2)
        close(stream->readFd);
      stream->readFd = -1;
      return e;
    }
  }
  // The paths are audio devices: both halves are set once both are open.
  if (stream->audioChannels) {
    if (r->active)
      setupAudioHalf(stream, r, stream->readFd, true);
    if (w)
      setupAudioHalf(stream, w, w->fd, false);
  }
  return nullptr;
}

void closePaths(MmStream *stream, bool closeSink) {
  if (stream->readSide->active && stream->readFd > 2 && close(stream->readFd) != 0)
    mmNewError(stream, "Can't close multimedia stream: %s", describeErrno(errno));
  stream->readFd = -1;
  MmStreamSide *w = stream->writeSide;
  if (closeSink && w && w->fd > 2 && close(w->fd) != 0)
    mmNewError(stream, "Can't close multimedia stream: %s", describeErrno(errno));
  if (closeSink && w)
    w->fd = -1;
}

void useConversion(MmStream *stream, MmConversion *c) {
  if (!c)
    return;
  if (c->users++ == 0 && c->init) {
    Error e = nullptr;
    c->state = c->init(stream, &e);
    if (e)
      mmNewError(stream, "%s", e);
  }
}

void unuseConversion(MmConversion *c) {
  if (c && c->users && --c->users == 0 && c->free) {
    c->free(c->state);
    c->state = 0;
  }
}

// The side whose command runs: the read side's when the stream reads.
MmStreamSide *commandSide(const MmStream *stream) {
  return stream->readSide->active ? stream->readSide : stream->writeSide;
}

MmChild *commandChild(const MmStream *stream) {
  MmStreamSide *side = commandSide(stream);
  return side ? side->child : nullptr;
}

void addPairs(std::vector<std::pair<std::string, std::string>> &to, const char *pairs, const char *end) {
  for (const char *p = pairs; p && *p && (!end || p < end);) {
    const char *k = p;
    const char *v = k + strlen(k) + 1;
    to.emplace_back(k, v);
    p = v + strlen(v) + 1;
  }
}

// Starts the command, or joins the running one of a shared sink. The child
// learns its pipes, the defaults and the stream's parameters from its
// environment; none of it changes the proxy's own.
void startCommand(MmStream *stream) {
  MmStreamSide *side = commandSide(stream);
  MmStreamSide *w = stream->writeSide;
  if (side == w && w->child && w->openCount > 0)
    return;
  mmForgetChild(side->child);
  side->child = nullptr;
  MmChildSpec spec;
  spec.command = side->command;
  spec.description = stream->description;
  spec.reads = stream->readSide->active;
  spec.writes = w != nullptr;
  spec.secondPipe = w && w->pipes >= 2;
  if (!commandDisplay.empty())
    spec.environment.emplace_back("DISPLAY", commandDisplay);
  if (const char *target = getLogTarget())
    spec.environment.emplace_back("VLNlogTarget", target);
  if (const MmProfile *defaults = findMmProfile("VLNdefaultSettings")) {
    const char *k, *v;
    for (const char *q = defaults->settings; (q = mmNextPair(q, &k, &v));)
      spec.environment.emplace_back(k, v);
  }
  addPairs(spec.environment, stream->parameters.c_str(), stream->parameters.c_str() + stream->parameters.size());
  if (Error e = mmStartChild(spec, &side->child)) {
    mmNewError(stream, "%s", e);
    return;
  }
  if (spec.reads)
    stream->readFd = mmGetChildReadFd(side->child);
}

// The command's side closed for the last time: the child stops in the
// order loop; its descriptors are no longer the stream's.
void stopCommand(MmStream *stream, bool sinkClosed) {
  MmStreamSide *side = commandSide(stream);
  if (side == stream->writeSide && !sinkClosed)
    return;
  if (stream->readSide->active)
    stream->readFd = -1;
  if (stream->writeSide && sinkClosed)
    stream->writeSide->fd = -1;
  if (side && side->child)
    mmStopChild(side->child);
}

MmMethod streamMethod(const MmStream *stream) {
  return stream->readSide->active ? stream->readSide->method
                                  : stream->writeSide ? stream->writeSide->method : MmMethod::none;
}

// The last close of a sink: waits a bounded time for its records, then
// drops what is left and says how much.
void finishSink(MmStream *stream, MmStreamSide *w) {
  if (w->writeTask) {
    Task *task = w->writeTask;
    w->writeTask = nullptr;
    if (!waitForTaskWithin(task, closeLimit)) {
      uint32_t left = w->queuedRecords.load();
      w->abandon = true;
      mmNewError(stream, "Closing %s gave up after %s: %u records not written", stream->description.c_str(),
                 formatMilliseconds(closeLimit), left);
      writeLeftovers(cancelRemainingSubTasks(task));
    } else {
      writeLeftovers(finishTask(task));
    }
  }
  if (w->buffered && w->queueMade) {
    uint64_t deadline = nowMs() + closeLimit;
    while (getOutBufferSize(&w->queue) && !sideHasError(w)) {
      int r = writeOutBuffer(&w->queue);
      if (r == outBufferError)
        mmNewSinkError(w, "Writing to %s failed: %s", stream->description.c_str(), describeErrno(errno));
      if (r != outBufferMore)
        break;
      if (nowMs() >= deadline) {
        mmNewError(stream, "Closing %s gave up after %s: %s not written", stream->description.c_str(),
                   formatMilliseconds(closeLimit), formatBytes(getOutBufferSize(&w->queue)));
        break;
      }
      pollfd p{w->fd, POLLOUT, 0};
      poll(&p, 1, 50);
    }
    freeOutBuffer(&w->queue);
    w->queueMade = false;
    w->queuedBytes = 0;
  }
  for (MmConversion *c : w->heldConversions)
    unuseConversion(c);
  w->heldConversions.clear();
}

} // namespace

// ---------------------------------------------------------------- selection

void applyStreamSettings(const char *pairs, MmStream *stream, bool fromSpecification) {
  applySettings(pairs, stream, fromSpecification, 0);
}

Error mmSelectStream(const char *specification, const char *requestedType, uint32_t options, Word owner,
                     MmStream **out) {
  *out = nullptr;
  if (!(options & (mmRead | mmWrite)))
    return newError("Invalid multimedia stream option 0x%x", options);
  MmStream *stream = new MmStream{};
  stream->name.assign(specification, strnlen(specification, mmNameMax));
  stream->description = stream->name;
  stream->contentType = "unspecified";
  stream->audioBalance = 101;
  stream->audio = mmDefaultAudioInfo();
  stream->readFd = -1;
  stream->owner = owner;
  stream->readSide = newSide();
  if (options & mmRead) {
    MmStreamSide *r = stream->readSide;
    r->active = true;
    r->readSize = static_cast<uint32_t>(atoi(mmGetParameter("VLNreadSize")));
    r->audioPorts = mmGetParameter("VLNreadAudioPorts");
    r->gain = gainOf("VLNreadAudioVolume");
  }
  if (options & mmWrite) {
    MmStreamSide *w = stream->writeSide = newSide();
    w->audioPorts = mmGetParameter("VLNwriteAudioPorts");
    w->gain = gainOf("VLNwriteAudioVolume");
    w->owner = owner;
  }
  auto fail = [&](Error e) {
    freeSide(stream->writeSide);
    freeStream(stream);
    return e;
  };
  char *pairs = parseStreamSpecification(specification);
  if (!pairs)
    return fail(newError("Invalid multimedia stream '%s'", specification));
  applyStreamSettings(pairs, stream, true);
  free(pairs);
  if (Error e = checkContentType(requestedType, stream))
    return fail(e);
  if (stream->readSide->active) {
    MmStreamSide *r = stream->readSide;
    if (r->method == MmMethod::none)
      return fail(newError("No multimedia source '%s' in %s:%s", specification, getHostname(),
                           mmGetParameter("VLNprofilesPath") ? mmGetParameter("VLNprofilesPath") : ""));
    r->readBuffer = static_cast<uint8_t *>(malloc(r->readSize ? r->readSize : 1));
    if (!r->readBuffer)
      return fail(outOfMemoryError());
    if ((options & mmThreadedByDefault) && !r->buffered)
      r->threaded = true;
  }
  if (MmStreamSide *w = stream->writeSide) {
    if (w->method == MmMethod::none)
      return fail(newError("No multimedia sink '%s' in %s:%s", specification, getHostname(),
                           mmGetParameter("VLNprofilesPath") ? mmGetParameter("VLNprofilesPath") : ""));
    for (MmStream *s = streams; s; s = s->next)
      if (s->writeSide && sinksEqual(s->writeSide, w)) {
        freeSide(w);
        w = stream->writeSide = s->writeSide;
        ++w->shareCount;
        break;
      }
    // Every sink that writes is written off the main thread or through the
    // non-blocking queue.
    if (!w->buffered && w->method != MmMethod::off)
      w->threaded = true;
    stream->writeToSecondPipe = w->method == MmMethod::command && w->pipes >= 2 && !requestedType;
  }
  List<MmStream>::append(streams, stream);
  *out = stream;
  return nullptr;
}

// ---------------------------------------------------------------- open, close

Error mmOpenStream(MmStream *stream) {
  if (const char *e = mmGetStreamError(stream))
    return e;
  if (stream->openCount) {
    ++stream->openCount;
    return nullptr;
  }
  MmStreamSide *r = stream->readSide;
  MmStreamSide *w = stream->writeSide;
  if (r->active)
    useConversion(stream, stream->readConversion);
  if (w)
    useConversion(stream, stream->writeConversion);
  if (!stream->errorFlag) {
    switch (streamMethod(stream)) {
    case MmMethod::path:
      if (Error e = openPaths(stream))
        mmNewError(stream, "%s", e);
      break;
    case MmMethod::command:
      startCommand(stream);
      break;
    case MmMethod::off:
      break;
    default:
      mmNewError(stream, "Unknown method");
    }
  }
  if (stream->errorFlag) {
    if (r->active)
      unuseConversion(stream->readConversion);
    if (w)
      unuseConversion(stream->writeConversion);
    return mmGetStreamError(stream);
  }
  ++stream->openCount;
  stream->framesSubmitted = 0;
  if (r->active)
    ++r->openCount;
  if (w && w->openCount++ == 0) {
    w->abandon = false;
    if (w->buffered) {
      initOutBuffer(&w->queue, w->fd, [](Word) {}, 0);
      w->queueMade = true;
    } else if (w->threaded) {
      Error e = globalThreadPool ? nullptr : setGlobalThreadCount(threadCount);
      if (!e)
        e = beginTask(globalThreadPool, "mmWriteStream", 0x72, &w->writeTask);
      if (e)
        mmNewError(stream, "%s", e);
    }
  }
  return mmGetStreamError(stream);
}

Error mmCloseStream(MmStream *stream) {
  if (!stream->openCount)
    return nullptr;
  if (--stream->openCount)
    return nullptr;
  MmStreamSide *r = stream->readSide;
  if (r->active) {
    --r->openCount;
    unuseConversion(stream->readConversion);
  }
  bool sinkClosed = false;
  if (MmStreamSide *w = stream->writeSide) {
    if (--w->openCount == 0) {
      finishSink(stream, w);
      sinkClosed = true;
      unuseConversion(stream->writeConversion);
    } else if (stream->writeConversion) {
      w->heldConversions.push_back(stream->writeConversion);
    }
  }
  switch (streamMethod(stream)) {
  case MmMethod::path:
    closePaths(stream, sinkClosed);
    break;
  case MmMethod::command:
    stopCommand(stream, sinkClosed);
    break;
  case MmMethod::off:
    break;
  default:
    logUNE();
  }
  return mmGetStreamError(stream);
}

void mmUnuseStream(MmStream *stream) {
  while (stream->openCount)
    mmCloseStream(stream);
  if (MmStreamSide *w = stream->writeSide) {
    if (w->shareCount == 0) {
      freeSide(w);
    } else {
      --w->shareCount;
    }
  }
  List<MmStream>::unlink(streams, stream);
  freeStream(stream);
}

// ---------------------------------------------------------------- queries

const char *mmGetStreamError(MmStream *stream) {
  // A failed command is the cause of whatever its stream saw after.
  if (MmChild *c = commandChild(stream))
    if (const char *e = mmGetChildError(c))
      return e;
  const char *text = nullptr;
  {
    std::lock_guard<std::mutex> guard(stream->errorLock);
    if (stream->errorFlag) {
      char *copy = newTempString(mmErrorMax + 1);
      memcpy(copy, stream->error, mmErrorMax + 1);
      text = copy;
    }
  }
  if (!text && stream->writeSide) {
    MmStreamSide *w = stream->writeSide;
    std::lock_guard<std::mutex> guard(w->errorLock);
    if (w->errorFlag) {
      char *copy = newTempString(mmErrorMax + 1);
      memcpy(copy, w->error, mmErrorMax + 1);
      text = copy;
    }
  }
  return text;
}

bool mmIsStreamStarting(MmStream *stream) {
  MmChild *c = commandChild(stream);
  if (!c || !stream->openCount)
    return false;
  if (mmGetChildState(c) == MmChildState::starting)
    return true;
  MmStreamSide *w = stream->writeSide;
  if (w && w->fd < 0 && mmGetChildState(c) == MmChildState::running)
    w->fd = mmGetChildWriteFd(c, stream->writeToSecondPipe);
  return false;
}

bool mmIsStreamStopping(const MmStream *stream) {
  MmChild *c = commandChild(stream);
  return c && mmGetChildState(c) == MmChildState::stopping;
}

void mmSetCommandDisplay(const char *display) { commandDisplay = display ? display : ""; }

bool mmIsStreamWritable(MmStream *stream) {
  MmStreamSide *w = stream->writeSide;
  if (!w || mmIsStreamStarting(stream))
    return false;
  if (w->method == MmMethod::off)
    return true;
  if (w->buffered)
    return !w->queueMade || getOutBufferSize(&w->queue) < byteLimit;
  return w->queuedRecords.load() < recordLimit && w->queuedBytes.load() < byteLimit;
}

const char *mmGetStreamName(const MmStream *stream) { return stream->name.c_str(); }

const char *mmGetStreamParameter(const MmStream *stream, const char *key) {
  const char *end = stream->parameters.c_str() + stream->parameters.size();
  for (const char *p = stream->parameters.c_str(); p < end;) {
    const char *k = p;
    const char *v = k + strlen(k) + 1;
    if (strcasecmp(k, key) == 0)
      return v;
    p = v + strlen(v) + 1;
  }
  return nullptr;
}

bool mmHasStreamParameter(const MmStream *stream, const char *key, const char *value) {
  const char *last = nullptr;
  const char *end = stream->parameters.c_str() + stream->parameters.size();
  for (const char *p = stream->parameters.c_str(); p < end;) {
    const char *k = p;
    const char *v = k + strlen(k) + 1;
    if (strcasecmp(k, key) == 0)
      last = v;
    p = v + strlen(v) + 1;
  }
  return last && strcasecmp(last, value) == 0;
}

char *mmGetStreamParameters(const MmStream *stream) {
  std::string text;
  const char *end = stream->parameters.c_str() + stream->parameters.size();
  for (const char *p = stream->parameters.c_str(); p < end;) {
    const char *k = p;
    const char *v = k + strlen(k) + 1;
    text += quoteString(k);
    if (*v) {
      text += '=';
      text += quoteString(v);
    }
    text += ' ';
    p = v + strlen(v) + 1;
  }
  return strdup(text.c_str());
}

int mmGetStreamFd(const MmStream *stream) {
  if (stream->readSide->active)
    return stream->readFd;
  return stream->writeSide ? stream->writeSide->fd : -1;
}

MmStream *mmFirstStream() { return streams; }

bool mmStreamReads(const MmStream *stream) { return stream->readSide->active; }

// ---------------------------------------------------------------- data

namespace {

MmData *newRecord(MmStream *stream, uint32_t size) {
  MmData *d = static_cast<MmData *>(malloc(sizeof(MmData) + size));
  if (!d)
    return nullptr;
  *d = MmData{};
  d->data = d + 1;
  d->size = size;
  d->refCount = 1;
  d->stream = stream;
  d->free = mmNoFree;
  return d;
}

} // namespace

MmData *mmDuplicateData(MmStream *stream, const void *bytes, uint32_t size) {
  MmData *d = newRecord(stream, size);
  if (!d) {
    mmNewError(stream, "Out of memory (%s:%d)", __FILE__, __LINE__);
    return nullptr;
  }
  memcpy(d->data, bytes, size);
  return d;
}

MmData *mmNewData(MmData *like, uint32_t size) {
  MmData *d = newRecord(like->stream, size);
  if (!d) {
    if (like->side)
      mmNewSinkError(like->side, "Out of memory (%s:%d)", __FILE__, __LINE__);
    return nullptr;
  }
  d->repeat = like->repeat;
  d->side = like->side;
  d->firstOfStream = like->firstOfStream;
  d->charged = like->charged;
  return d;
}

MmData *mmReferenceData(MmStream *stream, void *bytes, uint32_t size, MmFreeFunction freeFunction) {
  MmData *d = newRecord(stream, 0);
  if (!d) {
    mmNewError(stream, "Out of memory (%s:%d)", __FILE__, __LINE__);
    return nullptr;
  }
  d->data = bytes;
  d->size = size;
  d->free = freeFunction;
  return d;
}

void mmNoFree(void *) {}

void mmTakeData(MmData *record) { changeRefCount16(&record->refCount, 1); }

void mmUnreferenceData(MmData *record) {
  if (!record || changeRefCount16(&record->refCount, -1) != 0)
    return;
  record->free(record->data);
  free(record);
}

MmWriteStatus mmWriteData(MmData *record, uint16_t repeat) {
  if (!record)
    return MmWriteStatus::taken;
  MmStream *stream = record->stream;
  MmStreamSide *w = stream->writeSide;
  if (!w || !stream->openCount) {
    mmNewError(stream, "%s is not open for writing", stream->description.c_str());
    return MmWriteStatus::failed;
  }
  if (mmGetStreamError(stream))
    return MmWriteStatus::failed;
  if (w->method == MmMethod::off)
    return MmWriteStatus::taken;
  if (!mmIsStreamWritable(stream))
    return MmWriteStatus::full;
  // An audio device plays out what it has before the next record.
  if (stream->audioChannels && w->fd >= 0)
    mmAudioDrain(w->fd);
  if (stream->swapSamples) {
    uint8_t *b = static_cast<uint8_t *>(record->data);
    for (uint32_t i = 0; i + 1 < record->size; i += 2)
      std::swap(b[i], b[i + 1]);
  }
  mmTakeData(record);
  record->repeat = repeat ? repeat : 1;
  record->side = w;
  record->firstOfStream = stream->framesSubmitted++ == 0;
  if (w->threaded && w->writeTask) {
    WriteJob *job = static_cast<WriteJob *>(malloc(sizeof(WriteJob)));
    if (!job) {
      mmUnreferenceData(record);
      mmNewError(stream, "Out of memory (%s:%d)", __FILE__, __LINE__);
      return MmWriteStatus::failed;
    }
    *job = WriteJob{record, stream->writeConversion};
    record->charged = static_cast<uint64_t>(record->size) * record->repeat;
    w->queuedBytes += record->charged;
    w->queuedRecords += 1;
    if (Error e = execTaskFunction(w->writeTask, writeDataSubTask, toWord(job))) {
      free(job);
      releaseCharge(w, record);
      mmUnreferenceData(record);
      mmNewError(stream, "%s", e);
      return MmWriteStatus::failed;
    }
    return MmWriteStatus::taken;
  }
  if (!w->buffered || !w->queueMade) {
    logUNE();
    mmUnreferenceData(record);
    return MmWriteStatus::failed;
  }
  MmData *out = convertRecord(stream->writeConversion, record);
  if (!out)
    return MmWriteStatus::failed;
  bool ok = true;
  for (uint16_t i = 0; ok && i < out->repeat; ++i)
    ok = addToOutBuffer(out->data, out->size, &w->queue) != 0;
  mmUnreferenceData(out);
  if (!ok) {
    mmNewError(stream, "Out of memory (%s:%d)", __FILE__, __LINE__);
    return MmWriteStatus::failed;
  }
  mmWriteStreams();
  return MmWriteStatus::taken;
}

bool mmWriteStreams() {
  bool more = false;
  for (MmStream *s = streams; s; s = s->next) {
    MmStreamSide *w = s->writeSide;
    // A shared sink is flushed once, through its first stream.
    if (!w || !w->buffered || !w->queueMade || !getOutBufferSize(&w->queue))
      continue;
    bool first = true;
    for (MmStream *t = streams; t != s; t = t->next)
      first = first && t->writeSide != w;
    if (!first)
      continue;
    switch (writeOutBuffer(&w->queue)) {
    case outBufferEmpty:
      break;
    case outBufferMore:
      more = true;
      break;
    case outBufferError:
      mmNewSinkError(w, "Writing to %s failed: %s", s->description.c_str(), describeErrno(errno));
      break;
    default:
      logUNE();
    }
  }
  return more;
}

Error mmReadStream(MmStream *stream, uint8_t **bytes, int32_t *count) {
  *bytes = nullptr;
  *count = 0;
  MmStreamSide *r = stream->readSide;
  if (!r->active || r->method != MmMethod::path) {
    if (r->method != MmMethod::command)
      logUNE();
    return mmGetStreamError(stream);
  }
  ssize_t n = read(stream->readFd, r->readBuffer, r->readSize);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
    n = 0;
  } else if (n < 0) {
    mmNewError(stream, "Can't read from %s: %s", stream->description.c_str(), describeErrno(errno));
    *count = -1;
    return mmGetStreamError(stream);
  }
  if (stream->swapSamples)
    for (ssize_t i = 0; i + 1 < n; i += 2)
      std::swap(r->readBuffer[i], r->readBuffer[i + 1]);
  *bytes = r->readBuffer;
  *count = static_cast<int32_t>(n);
  return mmGetStreamError(stream);
}

// ---------------------------------------------------------------- errors

void mmNewError(MmStream *stream, const char *format, ...) {
  char text[mmErrorMax + 1];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The log's scratch memory is the main thread's.
  if (isMainThread())
    logStep("MULTIMEDIA: %s", text);
  if (stream->inChild) {
    dprintf(2, "%s\n", text);
    _exit(1);
  }
  recordInto(stream->errorLock, stream->errorFlag, stream->error, text);
}

void mmNewSinkError(MmStreamSide *side, const char *format, ...) {
  char text[mmErrorMax + 1];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::lock_guard<std::mutex> guard(side->errorLock);
  if (!side->errorFlag) {
    snprintf(side->error, sizeof side->error, "%s", text);
    side->errorFlag = true;
  }
}

void mmSetThreadCount(uint32_t count) {
  threadCount = count ? count : 1;
  if (globalThreadPool)
    setGlobalThreadCount(threadCount);
}

void mmSetWriteLimits(uint32_t records, uint64_t bytes) {
  recordLimit = records;
  byteLimit = bytes;
}

void mmSetCloseLimit(uint64_t ms) { closeLimit = ms; }
void mmSetStallLimit(uint64_t ms) { stallLimit = ms; }
