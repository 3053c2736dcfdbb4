// Test servers: a real Xvfb, started and stopped by its process id, and a
// small fake X server on an abstract Unix socket that records each
// connection's first bytes and then stays silent or relays to a real server.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// A listener on the abstract socket of the first display number from
// `first` (below `end`) that nobody holds; -1 when none is free.
inline int listenOnFreeDisplay(int first, int end, int *number) {
  for (int n = first; n < end; ++n) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
    memcpy(a.sun_path + 1, path.data(), path.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) == 0 && listen(fd, 8) == 0) {
      *number = n;
      return fd;
    }
    close(fd);
  }
  return -1;
}

struct TestXvfb {
  pid_t pid = 0;
  int number = -1;
  std::string name; // ":N"

  bool start(std::vector<std::string> extra = {}) {
    int fds[2];
    if (pipe(fds) != 0)
      return false;
    std::vector<std::string> args = {"Xvfb",     "-displayfd", std::to_string(fds[1]),
                                     "-noreset", "-screen",    "0",
                                     "1024x768x24", "-screen", "1",
                                     "1024x768x24", "+iglx",   "-nolisten",
                                     "tcp"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(fds[1]);
    char line[32] = "";
    size_t used = 0;
    pollfd entry{fds[0], POLLIN, 0};
    while (used < sizeof line - 1 && poll(&entry, 1, 10000) > 0) {
      ssize_t n = read(fds[0], line + used, sizeof line - 1 - used);
      if (n <= 0)
        break;
      used += static_cast<size_t>(n);
      if (memchr(line, '\n', used))
        break;
    }
    close(fds[0]);
    line[used] = 0;
    if (!used) {
      stop();
      return false;
    }
    number = atoi(line);
    name = ":";
    name += std::to_string(number);
    return true;
  }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGCONT);
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    pid = 0;
  }
  ~TestXvfb() { stop(); }
};

// A test suite whose tests share one Xvfb, started before the first test.
// One Xvfb for every test of a suite built on Fixture.
template <class Fixture = ::testing::Test> class XvfbSuiteOf : public Fixture {
protected:
  static void SetUpTestSuite() {
    xvfb = new TestXvfb;
    ASSERT_TRUE(xvfb->start());
  }
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
  }
  static inline TestXvfb *xvfb;
};
using XvfbSuite = XvfbSuiteOf<>;

// A fake server's listener on a free display and the thread serving it. The
// fake server holds it as its last member, so that its destruction first
// wakes the thread through the stop pipe and joins it, then closes the
// descriptors; the thread polls stopPipe[0] and returns once it is readable.
struct FakeDisplayListener {
  template <class Run> bool start(int first, int end, Run run) {
    listener = listenOnFreeDisplay(first, end, &number);
    name = ":" + std::to_string(number);
    if (listener < 0 || pipe(stopPipe) != 0)
      return false;
    worker = std::thread(std::move(run));
    return true;
  }
  ~FakeDisplayListener() {
    if (worker.joinable()) {
      char b = 0;
      (void)!write(stopPipe[1], &b, 1);
      worker.join();
    }
    if (listener >= 0)
      close(listener);
    if (stopPipe[0] >= 0) {
      close(stopPipe[0]);
      close(stopPipe[1]);
    }
  }

  int listener = -1;
  int stopPipe[2] = {-1, -1};
  int number = -1;
  std::string name;
  std::thread worker;
};

class FakeXServer {
public:
  enum class Mode { silent, relay };

  // Listens on the abstract socket of a display number nobody holds.
  bool start(Mode mode, int relayNumber = -1) {
    this->mode = mode;
    this->relayNumber = relayNumber;
    bool started = served.start(900 + getpid() % 50, 1000, [this] { run(); });
    number = served.number;
    name = served.name;
    return started;
  }
  std::vector<std::vector<uint8_t>> prefixes() {
    std::lock_guard<std::mutex> guard(lock);
    return recorded;
  }

  int number = -1;
  std::string name;

private:
  struct Peer {
    int client, server;
    std::vector<uint8_t> head;
  };

  void run() {
    std::vector<Peer> peers;
    for (;;) {
      std::vector<pollfd> fds = {{served.stopPipe[0], POLLIN, 0}, {served.listener, POLLIN, 0}};
      for (Peer &p : peers) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, static_cast<short>(p.server >= 0 ? POLLIN : 0), 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
        break;
      if (fds[0].revents)
        break;
      size_t polled = peers.size();
      if (fds[1].revents & POLLIN) {
        int c = accept4(served.listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0)
          peers.push_back({c, -1, {}});
      }
      for (size_t i = 0; i < polled; ++i) {
        Peer &p = peers[i];
        short cr = fds[2 + 2 * i].revents, sr = fds[3 + 2 * i].revents;
        if (cr & (POLLIN | POLLHUP)) {
          uint8_t buffer[65536];
          ssize_t n = read(p.client, buffer, sizeof buffer);
          if (n <= 0) {
            closePeer(p);
            continue;
          }
          if (p.head.size() < 12) {
            p.head.insert(p.head.end(), buffer, buffer + n);
            if (p.head.size() >= 12) {
              std::lock_guard<std::mutex> guard(lock);
              recorded.emplace_back(p.head.begin(), p.head.begin() + 12);
            }
            if (p.head.size() >= 12 && mode == Mode::relay) {
              p.server = connectRelay();
              if (p.server < 0 || !sendAll(p.server, p.head.data(), p.head.size()))
                closePeer(p);
            }
          } else if (p.server >= 0 && !sendAll(p.server, buffer, static_cast<size_t>(n)))
            closePeer(p);
        }
        if (p.server >= 0 && (sr & (POLLIN | POLLHUP))) {
          uint8_t buffer[65536];
          ssize_t n = read(p.server, buffer, sizeof buffer);
          if (n <= 0 || !sendAll(p.client, buffer, static_cast<size_t>(n)))
            closePeer(p);
        }
      }
      std::erase_if(peers, [](const Peer &p) { return p.client < 0; });
    }
    for (Peer &p : peers)
      closePeer(p);
  }
  int connectRelay() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "/tmp/.X11-unix/X%d", relayNumber);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  static bool sendAll(int fd, const uint8_t *b, size_t n) {
    while (n) {
      ssize_t k = send(fd, b, n, MSG_NOSIGNAL);
      if (k <= 0)
        return false;
      b += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  static void closePeer(Peer &p) {
    if (p.client >= 0)
      close(p.client);
    if (p.server >= 0)
      close(p.server);
    p.client = p.server = -1;
  }

  Mode mode = Mode::silent;
  int relayNumber = -1;
  std::mutex lock;
  std::vector<std::vector<uint8_t>> recorded;
  FakeDisplayListener served; // last: its thread is joined before the rest goes
};
