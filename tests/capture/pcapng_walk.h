// A small reader of the captures for the tests: the USB packets of a pcapng
// file with their place in it, to check and to edit them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace dvd {
namespace test {

struct UsbPacket {
  uint32_t number = 0;   // 1-based, as Wireshark numbers the frames
  size_t usbOffset = 0;  // where the usbmon header starts in the file
  char kind = 0;         // 'S' or 'C'
  uint8_t type = 0;      // 2 control, 3 bulk
  uint8_t endpoint = 0;
  int32_t status = 0;
  uint8_t setup[8] = {};
  std::vector<uint8_t> data;
  std::string comment;
};

inline uint32_t WalkLe32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline std::vector<UsbPacket> WalkPcapng(const std::vector<uint8_t>& file) {
  std::vector<UsbPacket> packets;
  size_t at = 0;
  uint32_t number = 0;
  while (at + 12 <= file.size()) {
    const uint32_t type = WalkLe32(&file[at]);
    const uint32_t total = WalkLe32(&file[at + 4]);
    if (total < 12 || at + total > file.size()) break;
    if (type == 6) {
      UsbPacket p;
      p.number = ++number;
      const uint32_t captured = WalkLe32(&file[at + 20]);
      p.usbOffset = at + 28;
      const uint8_t* u = &file[p.usbOffset];
      p.kind = static_cast<char>(u[8]);
      p.type = u[9];
      p.endpoint = u[10];
      p.status = static_cast<int32_t>(WalkLe32(u + 28));
      std::memcpy(p.setup, u + 40, 8);
      p.data.assign(u + 64, u + captured);
      size_t o = at + 28 + ((captured + 3u) & ~3u);
      while (o + 4 <= at + total - 4) {
        const uint16_t code = static_cast<uint16_t>(file[o] | (file[o + 1] << 8));
        const uint16_t len = static_cast<uint16_t>(file[o + 2] | (file[o + 3] << 8));
        if (code == 0) break;
        if (code == 1) p.comment.assign(reinterpret_cast<const char*>(&file[o + 4]), len);
        o += 4 + ((len + 3u) & ~3u);
      }
      packets.push_back(p);
    }
    at += total;
  }
  return packets;
}

}  // namespace test
}  // namespace dvd
