// Shared inside the simulator library only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "simulator/simulator.h"

namespace dvd {
namespace sim {

// The big-endian 32-bit number at `bytes` (the length field of a message).
inline uint32_t BigEndian32(const uint8_t* bytes) {
  return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
         uint32_t(bytes[3]);
}

// Store `value` big-endian in the 4 bytes at `bytes`.
inline void PutBigEndian32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// A message header: the big-endian `length` of everything after the field,
// then class and code.
inline std::vector<uint8_t> MessageHeader(uint32_t length, uint8_t cls, uint8_t code) {
  std::vector<uint8_t> header = {0, 0, 0, 0, cls, code};
  PutBigEndian32(header.data(), length);
  return header;
}

// A whole message: the header, then `text`.
inline std::vector<uint8_t> Message(uint8_t cls, uint8_t code, const std::string& text = {}) {
  std::vector<uint8_t> message(6 + text.size());
  PutBigEndian32(message.data(), static_cast<uint32_t>(2 + text.size()));
  message[4] = cls;
  message[5] = code;
  std::copy(text.begin(), text.end(), message.begin() + 6);
  return message;
}

// The lines of `text`, each ended by a line feed (not kept); bytes after
// the last line feed make no line.
inline std::vector<std::string> Lines(const uint8_t* text, size_t size) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < size; ++i) {
    if (text[i] != 0x0A) continue;
    lines.emplace_back(reinterpret_cast<const char*>(text + start), i - start);
    start = i + 1;
  }
  return lines;
}

// Store `value` little-endian in `bytes` bytes at v[at].
inline void PutLittleEndian(std::vector<uint8_t>& v, size_t at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) v[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

enum class StreamKind { kColour, kGrey, kRaw };

struct BuiltPage {
  StreamKind kind = StreamKind::kRaw;
  std::vector<std::vector<uint8_t>> blocks;
  // Colour: the stream offset (over all blocks) where each received row
  // begins, and the received row's size.
  std::vector<size_t> rowStarts;
  size_t rowBytes = 0;
};

// The JPEG sent for K=JPEG (empty without libjpeg).
std::vector<uint8_t> EncodeJpeg(const std::vector<uint8_t>& samples, uint32_t width,
                                uint32_t height, int components, int quality);
// The uncompressed TIFF sent for K=TIFF. bits 1 (packed rows), 8 or 24 (RGB).
std::vector<uint8_t> EncodeTiff(const std::vector<uint8_t>& samples, uint32_t width,
                                uint32_t height, int bits, uint32_t dpi);

BuiltPage BuildPage(const ScanRequest& request, uint32_t pattern, uint32_t width, uint32_t height,
                    const Cut& cut, bool broken);

}  // namespace sim
}  // namespace dvd
