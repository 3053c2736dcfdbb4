// Multimedia streams with files and named pipes as sinks. These tests also
// run under ThreadSanitizer (the tsan_tests program of a -DZELVO_TSAN=ON
// build).
#include "mm_fixture.h"

#include "Base/filesys.h"
#include "Multimedia/conversions.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct StreamsTest : ::testing::Test {
  ScratchDir sinks;
  std::string out, shared, sharedAll, buffered, fifo;
  std::unique_ptr<ProfilesFixture> profiles;
  void SetUp() override {
    out = sinks.write("out", "");
    shared = sinks.write("shared", "");
    sharedAll = sinks.write("sharedAll", "");
    buffered = sinks.write("buffered", "");
    fifo = sinks.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    profiles = std::make_unique<ProfilesFixture>(
        "Name=file Alias=rec VLNwritePath=" + out +
        "\n"
        "Name=shared VLNwritePath=" + sharedAll + " VLNsharedSink=1\n"
        "Name=privateShared VLNwritePath=" + shared + "\n"
        "Name=buffered VLNwritePath=" + buffered + " VLNwriteBuffered=1\n"
        "Name=fifo VLNwritePath=" + fifo + "\n"
        "Name=bufferedFifo VLNwritePath=" + fifo + " VLNwriteBuffered=1\n"
        "Name=nosink VLNcontentType=audio/pcm8\n"
        "Name=command VLNwriteCmd=\"cat >/dev/null\" VLNwritePipes=2\n"
        "Name=audio VLNwritePath=" + out + " VLNaudioChannels=2\n"
        "Name=stereo VLNwritePath=" + out + " VLNaudioChannels=2 VLNcontentType=audio/pcm16be"
        " VLNwriteAudioVolume=50 VLNaudioBalance=50 VLNaudioSampleRate=44100 VLNwriteAudioPorts=headphone,line-out\n"
        "Name=duplex VLNpath=" + out + " VLNaudioChannels=1 VLNblockSize=512 VLNreadAudioPorts=mic,cd\n"
        "Name=off VLNwriteOff=1\n");
    ASSERT_EQ(mmInit(), nullptr);
    ASSERT_EQ(setGlobalThreadCount(4), nullptr);
    mmSetWriteLimits(256, 64u << 20);
    mmSetCloseLimit(10000);
  }
  void TearDown() override {
    profiles.reset();
    mmSetWriteLimits(256, 64u << 20);
    mmSetCloseLimit(10000);
  }
  MmStream *select(const char *spec, Word owner = 1) {
    MmStream *s = nullptr;
    Error e = mmSelectStream(spec, nullptr, mmWrite | mmThreadedByDefault, owner, &s);
    EXPECT_EQ(e, nullptr) << e;
    return s;
  }
  static MmWriteStatus write(MmStream *s, const std::string &bytes, uint16_t repeat = 1) {
    MmData *d = mmDuplicateData(s, bytes.data(), static_cast<uint32_t>(bytes.size()));
    MmWriteStatus st = mmWriteData(d, repeat);
    mmUnreferenceData(d);
    return st;
  }
};

TEST_F(StreamsTest, SelectionRefusals) {
  struct Case {
    const char *spec;
    uint32_t options;
    std::string error;
  };
  std::string where = std::string(getHostname()) + ":" + profiles->path;
  const Case cases[] = {
      {"file", 4, "Invalid multimedia stream option 0x4"},
      {"nosink", mmWrite, "No multimedia sink 'nosink' in " + where},
      {"file", mmRead, "No multimedia source 'file' in " + where},
      {"", mmWrite, "Invalid multimedia stream ''"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.spec);
    MmStream *s = reinterpret_cast<MmStream *>(1);
    Error e = mmSelectStream(c.spec, nullptr, c.options, 1, &s);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e, c.error);
    EXPECT_EQ(s, nullptr);
  }
  MmStream *s;
  Error e = mmSelectStream("file", "image/Xlib", mmWrite, 1, &s);
  EXPECT_STREQ(e, "file does not support content type: image/Xlib");
  EXPECT_EQ(mmFirstStream(), nullptr);
}

TEST_F(StreamsTest, WritesRepeatCountsAndNestedOpens) {
  MmStream *s = select("rec");
  ASSERT_EQ(mmOpenStream(s), nullptr);
  ASSERT_EQ(mmOpenStream(s), nullptr);
  EXPECT_EQ(write(s, "ab", 3), MmWriteStatus::taken);
  EXPECT_EQ(write(s, "c"), MmWriteStatus::taken);
  EXPECT_EQ(mmCloseStream(s), nullptr);
  EXPECT_GE(mmGetStreamFd(s), 0); // still open after the first of two closes
  EXPECT_EQ(write(s, "d"), MmWriteStatus::taken);
  EXPECT_EQ(mmCloseStream(s), nullptr);
  EXPECT_EQ(mmGetStreamFd(s), -1);
  EXPECT_EQ(ScratchDir::read(out), "abababcd");
  mmUnuseStream(s);
}

// A conversion that takes longer for earlier records, so the three finish
// in reverse order.
std::mutex finishLock;
std::vector<char> finished;
MmData *slowerFirst(Word, MmData *record) {
  char c = *static_cast<char *>(record->data);
  std::this_thread::sleep_for(std::chrono::milliseconds(20 * ('4' - c)));
  std::lock_guard<std::mutex> l(finishLock);
  finished.push_back(c);
  return record;
}

TEST_F(StreamsTest, RecordsConvertedInReverseOrderAreWrittenInSubmissionOrder) {
  MmConversion delayed{"", "", nullptr, slowerFirst, nullptr, 0, 0};
  MmStream *s = select("file");
  s->writeConversion = &delayed;
  ASSERT_EQ(mmOpenStream(s), nullptr);
  finished.clear();
  for (const char *r : {"1", "2", "3"})
    ASSERT_EQ(write(s, r), MmWriteStatus::taken);
  EXPECT_EQ(mmCloseStream(s), nullptr);
  EXPECT_EQ(finished, (std::vector<char>{'3', '2', '1'}));
  EXPECT_EQ(ScratchDir::read(out), "123");
  mmUnuseStream(s);
}

TEST_F(StreamsTest, SinksAreSharedWithinAnOwnerOrWhenTheProfileSaysSo) {
  // One owner, the same path: one sink, open until its last stream closes.
  MmStream *a = select("privateShared", 1);
  MmStream *b = select("privateShared", 1);
  // Another owner naming the same path gets a sink of its own.
  MmStream *c = select("privateShared", 2);
  // Profiles that ask for it share across owners.
  MmStream *d = select("shared", 1);
  MmStream *e = select("shared", 2);
  for (MmStream *s : {a, b, c, d, e})
    ASSERT_EQ(mmOpenStream(s), nullptr);
  EXPECT_EQ(mmGetStreamFd(a), mmGetStreamFd(b));
  EXPECT_NE(mmGetStreamFd(a), mmGetStreamFd(c));
  EXPECT_EQ(mmGetStreamFd(d), mmGetStreamFd(e));
  EXPECT_EQ(write(a, "a1"), MmWriteStatus::taken);
  EXPECT_EQ(write(b, "b1"), MmWriteStatus::taken);
  EXPECT_EQ(mmCloseStream(a), nullptr);
  EXPECT_GE(mmGetStreamFd(b), 0);
  mmUnuseStream(a); // the sink stays with b
  EXPECT_EQ(write(b, "b2"), MmWriteStatus::taken);
  EXPECT_EQ(mmCloseStream(b), nullptr);
  EXPECT_EQ(mmGetStreamFd(b), -1);
  for (MmStream *s : {c, d, e})
    EXPECT_EQ(mmCloseStream(s), nullptr);
  // c wrote nothing, so its own descriptor's offset did not overwrite
  // what the shared sink wrote.
  EXPECT_EQ(ScratchDir::read(shared), "a1b1b2");
}

// A file stands for the device: the settings are kept with the stream, the
// samples reach the file as the device would get them.
TEST_F(StreamsTest, AudioDevicesAreSetFromTheStream) {
  struct Case {
    const char *spec;
    uint32_t encoding, precision, gain, balance;
    const char *written; // from "\x01\x02\x03\x04\x05"
  } cases[] = {
      {"stereo", mmAudioLinear, 16, 127, 32, "\x02\x01\x04\x03\x05"},
      {"stereo VLNcontentType=audio/pcm16le", mmAudioLinear, 16, 127, 32, "\x01\x02\x03\x04\x05"},
      {"stereo VLNcontentType=audio/a-law8", mmAudioALaw, 8, 127, 32, "\x01\x02\x03\x04\x05"},
      {"stereo VLNcontentType=audio/u-law8", mmAudioULaw, 8, 127, 32, "\x01\x02\x03\x04\x05"},
      {"stereo VLNcontentType=audio/pcm8", mmAudioLinear8, 8, 127, 32, "\x01\x02\x03\x04\x05"},
      // Gain 127 and balance 101 leave the device's own values; another type
      // leaves its encoding.
      {"stereo VLNwriteAudioVolume=127 VLNaudioBalance=101 VLNcontentType=image/rgb24", mmAudioULaw, 8, 128, 32,
       "\x01\x02\x03\x04\x05"},
      {"stereo VLNwriteAudioVolume=100 VLNaudioBalance=0", mmAudioLinear, 16, 255, 0, "\x02\x01\x04\x03\x05"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.spec);
    ASSERT_EQ(truncate(out.c_str(), 0), 0);
    MmStream *s = select(c.spec);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(mmOpenStream(s), nullptr);
    const MmAudioHalf &play = s->audio.play;
    EXPECT_EQ(play.encoding, c.encoding);
    EXPECT_EQ(play.precision, c.precision);
    EXPECT_EQ(play.gain, c.gain);
    EXPECT_EQ(play.balance, c.balance);
    EXPECT_EQ(play.channels, 2u);
    EXPECT_EQ(play.sampleRate, 44100u);
    EXPECT_EQ(play.port, 0x06u);
    EXPECT_EQ(s->audio.record.encoding, mmAudioULaw); // the other half is untouched
    EXPECT_EQ(write(s, std::string("\x01\x02\x03\x04\x05", 5)), MmWriteStatus::taken);
    EXPECT_EQ(mmCloseStream(s), nullptr);
    mmUnuseStream(s);
    EXPECT_EQ(ScratchDir::read(out), std::string(c.written, 5));
  }
  // Reading and writing one device: both halves, the block size on the
  // recording one.
  MmStream *d = nullptr;
  ASSERT_EQ(mmSelectStream("duplex", nullptr, mmRead | mmWrite | mmThreadedByDefault, 1, &d), nullptr);
  ASSERT_EQ(mmOpenStream(d), nullptr);
  EXPECT_EQ(d->audio.record.port, 0x05u);
  EXPECT_EQ(d->audio.record.bufferSize, 512u);
  EXPECT_EQ(d->audio.record.channels, 1u);
  EXPECT_EQ(d->audio.play.channels, 1u);
  EXPECT_EQ(d->audio.play.bufferSize, 0u);
  EXPECT_EQ(mmCloseStream(d), nullptr);
  mmUnuseStream(d);
}

TEST_F(StreamsTest, ErrorsPersistAndOffSinksDropTheData) {
  // A named pipe nobody reads cannot be opened without blocking.
  MmStream *s = select("fifo");
  const char *e = mmOpenStream(s);
  ASSERT_NE(e, nullptr);
  std::string first = e;
  EXPECT_EQ(first.rfind("Can't open '" + fifo + "' for fifo: ", 0), 0u) << first;
  EXPECT_EQ(std::string(mmOpenStream(s)), first);
  EXPECT_EQ(std::string(mmGetStreamError(s)), first);
  MmStream *off = select("off");
  ASSERT_EQ(mmOpenStream(off), nullptr);
  EXPECT_EQ(write(off, "dropped"), MmWriteStatus::taken);
  EXPECT_EQ(mmCloseStream(off), nullptr);
}

// A sink whose reader has stopped: the writer is told to wait once the
// queued records reach the limit, nothing blocks, and the last close gives
// up after its limit with the count of what was not written.
TEST_F(StreamsTest, AStalledSinkNeverBlocksTheWriter) {
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  mmSetWriteLimits(4, 64u << 20);
  mmSetCloseLimit(300);
  MmStream *s = select("fifo");
  ASSERT_EQ(mmOpenStream(s), nullptr);
  std::string record(200000, 'r'); // more than the pipe holds
  auto start = Clock::now();
  int taken = 0;
  MmWriteStatus st;
  while ((st = write(s, record)) == MmWriteStatus::taken)
    ++taken;
  EXPECT_EQ(st, MmWriteStatus::full);
  EXPECT_EQ(taken, 4);
  EXPECT_FALSE(mmIsStreamWritable(s));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  start = Clock::now();
  const char *e = mmCloseStream(s);
  auto took = Clock::now() - start;
  ASSERT_NE(e, nullptr);
  EXPECT_NE(std::string(e).find("gave up after"), std::string::npos) << e;
  EXPECT_NE(std::string(e).find("records not written"), std::string::npos) << e;
  EXPECT_LT(took, std::chrono::seconds(3));
  mmUnuseStream(s);
  close(reader);
}

TEST_F(StreamsTest, BufferedSinksQueueWithoutBlocking) {
  MmStream *s = select("buffered");
  ASSERT_EQ(mmOpenStream(s), nullptr);
  EXPECT_EQ(write(s, "xy", 2), MmWriteStatus::taken);
  EXPECT_EQ(mmCloseStream(s), nullptr);
  EXPECT_EQ(ScratchDir::read(buffered), "xyxy");
  mmUnuseStream(s);

  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  mmSetWriteLimits(4, 300000);
  mmSetCloseLimit(200);
  s = select("bufferedFifo");
  ASSERT_EQ(mmOpenStream(s), nullptr);
  std::string record(100000, 'b');
  auto start = Clock::now();
  MmWriteStatus st;
  int taken = 0;
  while ((st = write(s, record)) == MmWriteStatus::taken)
    ++taken;
  EXPECT_EQ(st, MmWriteStatus::full);
  EXPECT_GE(taken, 3);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  // Reading makes room again.
  std::vector<char> sink(1 << 20);
  while (read(reader, sink.data(), sink.size()) > 0) {
  }
  mmWriteStreams();
  EXPECT_TRUE(mmIsStreamWritable(s));
  const char *e = mmCloseStream(s);
  EXPECT_NE(e, nullptr); // nobody reads the rest within the limit
  mmUnuseStream(s);
  close(reader);
}

TEST_F(StreamsTest, ManyRecordsFromTwoStreamsOnOneSinkStayInOrder) {
  MmStream *a = select("privateShared", 7);
  MmStream *b = select("privateShared", 7);
  ASSERT_EQ(mmOpenStream(a), nullptr);
  ASSERT_EQ(mmOpenStream(b), nullptr);
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    std::string r = std::to_string(i) + (i % 2 ? "b," : "a,");
    while (write(i % 2 ? b : a, r) == MmWriteStatus::full)
      std::this_thread::yield();
    expected += r;
  }
  EXPECT_EQ(mmCloseStream(a), nullptr);
  EXPECT_EQ(mmCloseStream(b), nullptr);
  EXPECT_EQ(ScratchDir::read(shared), expected);
}

} // namespace
