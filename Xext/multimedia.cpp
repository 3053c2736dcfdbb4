// The proxy's own multimedia extension: a client opens numbered streams by
// a stream specification, writes data records to them and closes them; the
// multimedia library takes the data to the sinks its profiles name. No
// request has a reply: what goes wrong reaches the client as a series of
// error events carrying the text, in order with its other answers.
//
// Ownership: the MultimediaStream records are the proxy's (proxy.streams),
// made by OpenStream and freed by closeMultimediaStream (CloseStream, a
// failed open or write, the client's departure). Main thread only.
//
// A write to a stream whose sink has not taken the records queued before
// it waits, with the client's later requests, until the sink has room (or
// has failed); other clients are served meanwhile. So does an OpenStream
// until its command has opened its pipes (or failed), and a CloseStream
// until the commands of the streams it closed have ended, so that their
// errors reach the client and their pipes and logs are gone by its next
// answer. A client that leaves does not wait: its commands end on their own.
//
// Child commands get DISPLAY in their own environment (the display, on the
// real server, of the first head of the last meta screen that has one); the
// proxy's environment stays as it is.
//
// Audio devices are the library's: on this platform the device requests
// are not supported (reported by name) and the settings stay with the
// stream.
#include "Base/logging.h"
#include "Base/threadpool.h"
#include "Multimedia/commands.h"
#include "Multimedia/profiles.h"
#include "Multimedia/streams.h"
#include "Proxy/connections/clientio.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/config/files.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xclient.h"
#include "Xext/modules.h"

#include <X11/X.h>

#include <cstdio>
#include <string>

struct MultimediaStream {
  MultimediaStream *next, *previous;
  XClient *client;
  uint8_t number;
  uint16_t flags; // as the client sent them
  MmStream *stream;
  bool starting; // the OpenStream waits for its command
  bool closing;  // the CloseStream waits for its command to end
  std::string closeError;
};

namespace {

namespace m = xext::multimedia;
// The text follows the stream number (a list, which the rows give no offset).
constexpr uint16_t errorTextOffset = m::ErrorEvent::stream + 1;

XExtensionRecord *record() {
  return fromWord<XExtensionRecord>(displayContext->extensions.moduleWords[xeWordMultimedia]);
}

const char *errorEventFormat() {
  static const char *format = [] {
    const XProtocolModule *module = findXProtocolModule("multimedia");
    return module && module->eventCount ? module->events[0]->swapFormat : "bbs";
  }();
  return format;
}

// The text in pieces of 26 characters, one event each; the last one says so.
void sendMultimediaError(const std::string &text, uint8_t number, XClient *client) {
  logTo(logX11Errors, "MULTIMEDIA error: %s (stream #%u, by %s)", text.c_str(), number,
        describeClientForLog(client));
  XExtensionRecord *extension = record();
  if (!extension || !client)
    return;
  constexpr size_t piece = 26;
  size_t at = 0;
  do {
    uint8_t event[m::ErrorEvent::size] = {};
    event[0] = extension->firstEvent;
    size_t n = std::min(piece, text.size() - at);
    event[m::ErrorEvent::last] = at + n >= text.size();
    storeField<uint16_t>(event + xproto::Event::sequence, static_cast<uint16_t>(client->requestCount));
    event[m::ErrorEvent::stream] = number;
    memcpy(event + errorTextOffset, text.data() + at, n);
    sendEventToXClient(event, errorEventFormat(), client);
    at += n;
  } while (at < text.size());
}

MultimediaStream *findStream(XClient *client, uint8_t number) {
  for (MultimediaStream *s = proxy.streams; s; s = s->next)
    if (s->client == client && s->number == number && !s->closing)
      return s;
  return nullptr;
}

// Closes and frees the record; the close error of its stream, whatever
// the flags (a flush that failed is the client's to know).
std::string closeStream(MultimediaStream *s) {
  std::string error;
  if (s->stream) {
    if (const char *e = mmCloseStream(s->stream))
      error = e;
    mmUnuseStream(s->stream);
  }
  List<MultimediaStream>::unlink(proxy.streams, s);
  delete s;
  return error;
}

// The display child commands get: the first head of each meta screen in
// turn, the last one wins.
void setCommandDisplay() {
  const char *display = nullptr;
  for (XScreen *screen = displayContext->screens; screen; screen = screen->next)
    if (screen->heads)
      display = screen->heads->displayName;
  mmSetCommandDisplay(display);
}

// Started, or failed and ended (so that its pipes are gone by the answer).
bool commandSettled(Word stream) {
  MmStream *s = fromWord<MmStream>(stream);
  return !mmIsStreamStarting(s) && !mmIsStreamStopping(s);
}

bool commandsEnded(Word client) {
  for (MultimediaStream *s = proxy.streams; s; s = s->next)
    if (s->client == fromWord<XClient>(client) && s->closing && s->stream && mmIsStreamStopping(s->stream))
      return false;
  return true;
}

bool streamWritable(Word stream) {
  MmStream *s = fromWord<MmStream>(stream);
  return mmIsStreamWritable(s) || mmGetStreamError(s);
}

XStatus onMultimediaGetVersion(XCall &) { return xOK; }

// The run after the wait for a command: what the start came to.
bool finishStart(XCall &call) {
  for (MultimediaStream *s = proxy.streams; s; s = s->next) {
    if (s->client != call.client || !s->starting)
      continue;
    s->starting = false;
    if (const char *e = mmGetStreamError(s->stream)) {
      std::string text = e;
      sendMultimediaError(text, s->number, call.client);
      closeStream(s);
    }
    return true;
  }
  return false;
}

XStatus onMultimediaOpenStream(XCall &call) {
  if (finishStart(call))
    return xOK;
  uint8_t number = call.request[m::OpenStream::stream];
  uint16_t flags = loadField<uint16_t>(call.request + m::OpenStream::flags);
  const char *specification = reinterpret_cast<const char *>(call.request + m::OpenStream::size);
  if (!memchr(specification, 0, call.length - m::OpenStream::size)) {
    sendMultimediaError("Invalid name in FenvoxOpenStream", number, call.client);
    return xOK;
  }
  MultimediaStream *s = new MultimediaStream{};
  s->client = call.client;
  s->number = number;
  s->flags = flags;
  List<MultimediaStream>::append(proxy.streams, s);
  setCommandDisplay();
  // Writing streams are written by the thread pool.
  uint32_t options = flags & mmWrite ? flags | mmThreadedByDefault : flags;
  // Sinks are shared only between the streams of one client.
  const char *e = mmSelectStream(specification, nullptr, options, toWord(call.client), &s->stream);
  if (!e && options != mmRead)
    e = mmOpenStream(s->stream);
  if (!e && mmIsStreamStarting(s->stream)) {
    s->starting = true;
    if (waitsUntilReady(call, commandSettled, toWord(s->stream)))
      return xOK;
    // Cannot wait: the first write waits instead.
    s->starting = false;
  }
  if (e) {
    std::string text = e;
    sendMultimediaError(text, number, call.client);
    closeStream(s);
  }
  return xOK;
}

XStatus onMultimediaWriteStream(XCall &call) {
  uint8_t number = call.request[m::WriteStream::stream];
  uint8_t pad = call.request[m::WriteStream::padCount];
  if (pad >= 4)
    return xFailed(BadValue, pad);
  uint32_t data = call.length - m::WriteStream::size;
  if (pad > data)
    return xFailed(BadLength, call.length / 4);
  MultimediaStream *s = findStream(call.client, number);
  if (!s || !s->stream)
    return xOK;
  // A sink that has not taken what came before: the client waits (its
  // later requests too), the others are served meanwhile.
  if (!mmIsStreamWritable(s->stream) && waitsUntilReady(call, streamWritable, toWord(s->stream)))
    return xOK;
  MmData *d = mmDuplicateData(s->stream, call.request + m::WriteStream::size, data - pad);
  if (!d) {
    const char *e = mmGetStreamError(s->stream);
    sendMultimediaError(e ? e : "Out of memory", number, call.client);
    closeStream(s);
    return xOK;
  }
  MmWriteStatus status = mmWriteData(d, 1);
  mmUnreferenceData(d);
  std::string error;
  if (status == MmWriteStatus::full) // after a wait: the client cannot be held
    error = "The sink of " + std::string(mmGetStreamName(s->stream)) +
            " has not taken the data written before: this write is refused";
  else if (const char *e = mmGetStreamError(s->stream))
    error = e;
  if (!error.empty()) {
    sendMultimediaError(error, number, call.client);
    closeStream(s);
  }
  return xOK;
}

// Closes the stream's levels; the record stays until its command has ended.
void beginClose(MultimediaStream *s) {
  s->closing = true;
  if (!s->stream)
    return;
  if (const char *e = mmCloseStream(s->stream))
    s->closeError = e;
}

XStatus onMultimediaCloseStream(XCall &call) {
  uint8_t number = call.request[m::CloseStream::stream];
  // On the run after a wait, the records it began to close are still here.
  for (MultimediaStream *s = proxy.streams; s; s = s->next)
    if (s->client == call.client && !s->closing && (!number || s->number == number))
      beginClose(s);
  if (!commandsEnded(toWord(call.client)) && waitsUntilReady(call, commandsEnded, toWord(call.client)))
    return xOK;
  for (MultimediaStream *s = proxy.streams, *next; s; s = next) {
    next = s->next;
    if (s->client != call.client || !s->closing)
      continue;
    // The command's end may have told more than the close did.
    std::string error = s->closeError;
    if (s->stream)
      if (const char *e = mmGetStreamError(s->stream))
        error = e;
    closeStream(s);
    if (!error.empty())
      sendMultimediaError(error, number, call.client);
  }
  return xOK;
}

XStatus onMultimediaReplyNone(XResponseCall &) { return xOK; }

const XRequestRow multimediaRows[] = {
    {.protocol = &m::GetVersion::row, .handler = onMultimediaGetVersion, .reply = onMultimediaReplyNone,
     .module = "multimedia"},
    {.protocol = &m::OpenStream::row, .handler = onMultimediaOpenStream, .module = "multimedia"},
    {.protocol = &m::WriteStream::row, .handler = onMultimediaWriteStream, .module = "multimedia"},
    {.protocol = &m::CloseStream::row, .handler = onMultimediaCloseStream, .module = "multimedia"},
};

void resetMultimedia() { displayContext->extensions.moduleWords[xeWordMultimedia] = 0; }

} // namespace

const char *closeMultimediaStream(MultimediaStream *stream) {
  std::string error = closeStream(stream);
  if (error.empty())
    return nullptr;
  return newError("%s", error.c_str());
}

void multimediaClientGone(XClient *client) {
  for (MultimediaStream *s = proxy.streams, *next; s; s = next) {
    next = s->next;
    if (s->client != client)
      continue;
    std::string error = closeStream(s);
    if (!error.empty())
      logProblem(newError("%s", error.c_str()));
  }
}

namespace {

Error initMultimedia(XExtensionRecord *extension) {
  static bool started;
  if (!started) {
    started = true;
    setMainThread();
  }
  if (Error e = mmInit())
    return e;
  mmSetChildDirectory(getProgramTemporaryDir);
  if (Error e = xeInitExtension(extension, "VORLANE MULTIMEDIA", 1, 0))
    return e;
  extension->answeredByProxy = 1;
  registerXExtensionRows(extension->majorOpcode, multimediaRows, sizeof multimediaRows / sizeof multimediaRows[0]);
  displayContext->extensions.moduleWords[xeWordMultimedia] = toWord(extension);
  return nullptr;
}

} // namespace

extern const XExtensionModule xeModuleMultimedia{"VORLANE MULTIMEDIA", xeWordMultimedia,
                                                 initMultimedia, resetMultimedia};
