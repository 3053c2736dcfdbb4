// The audio device layer of multimedia streams. The device interface the
// streams are written for (get and set the device's information record,
// drain, the mixer's multiple open) has no counterpart on Linux: the layer
// keeps the record with the stream, the device path is written and read as
// a plain node, and each request the platform lacks is reported by name, once
// per process, as not supported.
//
// Ownership: the record is its stream's. Main thread only.
#pragma once

#include <cstdint>

// One direction of the device: playing (written) or recording (read).
struct MmAudioHalf {
  uint32_t sampleRate, channels, precision, encoding;
  uint32_t gain, port, bufferSize;
  uint8_t balance;
};

struct MmAudioInfo {
  MmAudioHalf play, record;
  uint32_t softwareFeatures; // bit 0: the mixer
};

// Encodings of the record.
enum : uint32_t { mmAudioULaw = 1, mmAudioALaw = 2, mmAudioLinear = 3, mmAudioLinear8 = 105 };

// What a device reports before anything was set: 8 kHz mono u-law, middle
// gain and balance.
MmAudioInfo mmDefaultAudioInfo();
// The requests; each gives the record kept with the stream (get) or keeps
// the one given (set), and reports once that the platform lacks it.
void mmAudioGetInfo(const MmAudioInfo &kept, MmAudioInfo *info);
void mmAudioSetInfo(MmAudioInfo *kept, const MmAudioInfo &info);
void mmAudioDrain(int fd);
void mmAudioMixerMultipleOpen(int fd);
