// Fuzz target of the machine information parser: any reply buffer, in a
// heap block of exactly the reply's size (so that a read past it is
// caught), parsed over the construction defaults.
//
// Invariants: the resolutions are one of the named ones, the duplex flag is
// 0 or 1, a field whose key letter appears nowhere in the reply keeps its
// value, and the parse depends on nothing but the buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "device/protocol.h"
#include "fuzz/check.h"

namespace {

using dvd_fuzz::Check;

bool IsResolution(int32_t v) { return v == 0 || v == 200 || v == 300 || v == 400 || v == 600; }

dvd::MachineValues Defaults() {
  dvd::MachineValues v{};
  v.Dp = 0;
  v.JpegRes = 200;
  v.RgbRes = 200;
  v.ExtMem = 32;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kSize = dvd::MACHINE_INFO_REPLY_SIZE;
  // The reply as MachineInfoAck holds it: what was read, zero behind it.
  std::unique_ptr<uint8_t[]> reply(new uint8_t[kSize]);
  std::memset(reply.get(), 0, kSize);
  std::memcpy(reply.get(), data, size < kSize ? size : kSize);

  const dvd::MachineValues before = Defaults();
  dvd::MachineValues v = before;
  dvd::ParseMachineInfo(reply.get(), &v);

  Check(IsResolution(v.JpegRes), "JpegRes is a named resolution");
  Check(IsResolution(v.RgbRes), "RgbRes is a named resolution");
  Check(v.Dp == 0 || v.Dp == 1, "Dp is 0 or 1");

  // Keys are looked for from offset 7 on.
  auto seen = [&](char key) { return std::memchr(reply.get() + 7, key, kSize - 7) != nullptr; };
  if (!seen('C')) {
    Check(v.CustomSize[0] == before.CustomSize[0] && v.CustomSize[1] == before.CustomSize[1],
          "CustomSize kept without a C");
  }
  if (!seen('E')) Check(v.JpegRes == before.JpegRes, "JpegRes kept without an E");
  if (!seen('F')) {
    Check(std::memcmp(v.ScanArea, before.ScanArea, sizeof v.ScanArea) == 0,
          "ScanArea kept without an F");
  }
  if (!seen('G')) Check(v.RgbRes == before.RgbRes, "RgbRes kept without a G");
  if (!seen('M')) Check(v.ExtMem == before.ExtMem, "ExtMem kept without an M");
  if (!seen('T')) Check(v.Dp == before.Dp, "Dp kept without a T");

  // The same buffer parsed again over the first result changes nothing.
  dvd::MachineValues again = v;
  dvd::ParseMachineInfo(reply.get(), &again);
  Check(std::memcmp(&again, &v, sizeof v) == 0, "the parse depends on the buffer alone");
  return 0;
}
