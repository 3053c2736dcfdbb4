// A scripted X server speaking just enough of the protocol for the X
// library to open a display on it: one 1024x768 screen, the set-up reply,
// QueryExtension for the extensions a test offers, and empty answers to
// the core requests with replies that the library and the remote-control
// library send. Each request is recorded with its sequence number; a test
// scripts what an extension request gets back (replies, events, nothing).
#pragma once

#include "xserver_fixture.h"

#include "Base/base.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

class ScriptedXServer {
public:
  using Bytes = std::vector<uint8_t>;
  struct Request {
    uint16_t sequence;
    Bytes bytes;
  };
  struct Extension {
    std::string name;
    uint8_t major, firstEvent, firstError;
  };
  // Gets an extension request and its sequence number; returns what the
  // server writes back (nothing for a request without a reply).
  using Answer = std::function<Bytes(const Bytes &request, uint16_t sequence)>;

  static constexpr uint32_t rootWindow = 0x100;
  static constexpr uint8_t buttonCount = 5;

  explicit ScriptedXServer(std::vector<Extension> extensions) : extensions(std::move(extensions)) {}

  bool start() {
    bool started = served.start(850 + getpid() % 40, 900, [this] { run(); });
    name = served.name;
    return started;
  }

  void answer(uint8_t major, Answer a) {
    std::lock_guard<std::mutex> guard(lock);
    answers[major] = std::move(a);
  }
  // The requests with this major opcode, oldest first.
  std::vector<Request> requests(uint8_t major) {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<Request> found;
    for (const Request &r : recorded)
      if (r.bytes[0] == major)
        found.push_back(r);
    return found;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(lock);
    recorded.clear();
  }

  // A reply head: type 1, sequence, extra length in 4-byte units.
  static Bytes reply(uint16_t sequence, size_t extraUnits = 0) {
    Bytes r(32 + extraUnits * 4, 0);
    r[0] = 1;
    storeField<uint16_t>(r.data() + 2, sequence);
    storeField<uint32_t>(r.data() + 4, static_cast<uint32_t>(extraUnits));
    return r;
  }
  static Bytes event(uint8_t type, uint16_t sequence) {
    Bytes e(32, 0);
    e[0] = type;
    storeField<uint16_t>(e.data() + 2, sequence);
    return e;
  }

  std::string name;

private:
  static Bytes setupReply() {
    const char vendor[] = "scripted";
    Bytes s(8 + 32 + 8 + 16 + 40 + 8 + 24, 0);
    s[0] = 1;
    storeField<uint16_t>(s.data() + 2, 11);
    storeField<uint16_t>(s.data() + 6, static_cast<uint16_t>((s.size() - 8) / 4));
    uint8_t *p = s.data() + 8;
    storeField<uint32_t>(p + 4, 0x00400000); // resource-id base
    storeField<uint32_t>(p + 8, 0x001fffff); // mask
    storeField<uint16_t>(p + 16, 8);         // vendor length
    storeField<uint16_t>(p + 18, 0xffff);    // maximum request length
    p[20] = 1;                               // screens
    p[21] = 2;                               // pixmap formats
    p[24] = 32;                              // bitmap scanline unit
    p[25] = 32;                              // bitmap scanline pad
    p[26] = 8;                               // minimum keycode
    p[27] = 255;                             // maximum keycode
    memcpy(p + 32, vendor, 8);
    uint8_t *f = p + 40;
    f[0] = 1, f[1] = 1, f[2] = 32;     // depth 1
    f[8] = 24, f[9] = 32, f[10] = 32; // depth 24
    uint8_t *r = f + 16;
    storeField<uint32_t>(r + 0, rootWindow);
    storeField<uint32_t>(r + 4, 0x20);  // default colormap
    storeField<uint32_t>(r + 8, 0xffffff);
    storeField<uint16_t>(r + 20, 1024);
    storeField<uint16_t>(r + 22, 768);
    storeField<uint16_t>(r + 24, 300);
    storeField<uint16_t>(r + 26, 200);
    storeField<uint16_t>(r + 28, 1);
    storeField<uint16_t>(r + 30, 1);
    storeField<uint32_t>(r + 32, 0x21); // root visual
    r[38] = 24;                          // root depth
    r[39] = 1;                           // depths
    uint8_t *d = r + 40;
    d[0] = 24;
    storeField<uint16_t>(d + 2, 1);
    uint8_t *v = d + 8;
    storeField<uint32_t>(v + 0, 0x21);
    v[4] = 4; // TrueColor
    v[5] = 8;
    storeField<uint16_t>(v + 6, 256);
    storeField<uint32_t>(v + 8, 0xff0000);
    storeField<uint32_t>(v + 12, 0x00ff00);
    storeField<uint32_t>(v + 16, 0x0000ff);
    return s;
  }

  Bytes respond(const Bytes &request, uint16_t sequence) {
    switch (request[0]) {
    case 98: { // QueryExtension
      Bytes r = reply(sequence);
      uint16_t n = loadField<uint16_t>(request.data() + 4);
      std::string wanted(reinterpret_cast<const char *>(request.data() + 8),
                         std::min<size_t>(n, request.size() - 8));
      for (const Extension &e : extensions)
        if (e.name == wanted) {
          r[8] = 1;
          r[9] = e.major;
          r[10] = e.firstEvent;
          r[11] = e.firstError;
        }
      return r;
    }
    case 16: { // InternAtom
      Bytes r = reply(sequence);
      storeField<uint32_t>(r.data() + 8, nextAtom++);
      return r;
    }
    case 20:  // GetProperty: no such property
    case 43:  // GetInputFocus
    case 44:  // QueryKeymap
    case 103: // GetKeyboardControl
      return reply(sequence, request[0] == 103 ? 5 : request[0] == 44 ? 2 : 0);
    case 38: { // QueryPointer
      Bytes r = reply(sequence);
      r[1] = 1; // same screen
      storeField<uint32_t>(r.data() + 8, rootWindow);
      return r;
    }
    case 117: { // GetPointerMapping
      Bytes r = reply(sequence, 2);
      r[1] = buttonCount;
      for (uint8_t b = 0; b < buttonCount; ++b)
        r[32 + b] = static_cast<uint8_t>(b + 1);
      return r;
    }
    default:
      if (request[0] >= 128) {
        Answer a;
        {
          std::lock_guard<std::mutex> guard(lock);
          auto it = answers.find(request[0]);
          if (it != answers.end())
            a = it->second;
        }
        if (a)
          return a(request, sequence);
      }
      return {};
    }
  }

  void run() {
    int client = -1;
    Bytes in;
    bool setUp = false;
    uint16_t sequence = 0;
    for (;;) {
      pollfd fds[2] = {{served.stopPipe[0], POLLIN, 0},
                       {client >= 0 ? client : served.listener, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR)
        break;
      if (fds[0].revents)
        break;
      if (!(fds[1].revents & (POLLIN | POLLHUP)))
        continue;
      if (client < 0) {
        client = accept4(served.listener, nullptr, nullptr, SOCK_CLOEXEC);
        in.clear();
        setUp = false;
        sequence = 0;
        continue;
      }
      uint8_t buffer[65536];
      ssize_t n = read(client, buffer, sizeof buffer);
      if (n <= 0) {
        close(client);
        client = -1;
        continue;
      }
      in.insert(in.end(), buffer, buffer + n);
      if (!setUp) {
        if (in.size() < 12)
          continue;
        size_t names = (loadField<uint16_t>(in.data() + 6) + 3u) / 4 * 4;
        size_t data = (loadField<uint16_t>(in.data() + 8) + 3u) / 4 * 4;
        if (in.size() < 12 + names + data)
          continue;
        in.erase(in.begin(), in.begin() + static_cast<long>(12 + names + data));
        Bytes s = setupReply();
        sendAll(client, s);
        setUp = true;
      }
      while (in.size() >= 4) {
        size_t length = loadField<uint16_t>(in.data() + 2) * 4u;
        if (length < 4 || in.size() < length)
          break;
        Bytes request(in.begin(), in.begin() + static_cast<long>(length));
        in.erase(in.begin(), in.begin() + static_cast<long>(length));
        ++sequence;
        {
          std::lock_guard<std::mutex> guard(lock);
          recorded.push_back({sequence, request});
        }
        Bytes out = respond(request, sequence);
        if (!out.empty())
          sendAll(client, out);
      }
    }
    if (client >= 0)
      close(client);
  }

  static void sendAll(int fd, const Bytes &b) {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t k = send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (k <= 0)
        return;
      done += static_cast<size_t>(k);
    }
  }

  std::vector<Extension> extensions;
  std::map<uint8_t, Answer> answers;
  std::vector<Request> recorded;
  std::mutex lock;
  uint32_t nextAtom = 100;
  FakeDisplayListener served; // last: its thread is joined before the rest goes
};
