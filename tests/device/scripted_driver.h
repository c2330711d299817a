// A driver whose bulk-in reads follow a script, read by read: for the
// page-reception cases that need bulk reads of exact sizes and contents
// (the drain after a rejected frame). One interface with one bulk-in and one
// bulk-out pipe; vendor requests are answered <code> 0x80.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "dovaduvi/driver.h"

namespace dvd {
namespace test {

class ScriptedDriver {
 public:
  // One read: bytes delivered, or a read that delivers nothing (ok true)
  // or fails (ok false).
  struct Read {
    bool ok = true;
    std::vector<uint8_t> bytes;
  };
  static Read Data(std::vector<uint8_t> bytes) { return Read{true, std::move(bytes)}; }
  static Read Empty() { return Read{true, {}}; }
  static Read Fail() { return Read{false, {}}; }

  ScriptedDriver();
  const DvdDriver* Driver() const { return &table_; }

  void Queue(const Read& read);
  void Queue(std::vector<uint8_t> bytes) { Queue(Data(std::move(bytes))); }
  // Reads not yet made; after the script every read fails with
  // DVD_ERROR_SEM_TIMEOUT.
  size_t Left() const;
  // Reads made, and the read time-outs (seconds) set, in order.
  size_t Reads() const;
  std::vector<uint32_t> Timeouts() const;

 private:
  static void* OpenSet(void* context);
  static int Enum(void* context, void* set, uint32_t index, char* path, uint32_t size,
                  uint32_t* required);
  static void CloseSet(void* context, void* set);
  static DvdHandle Open(void* context, const char* path, uint32_t access, uint32_t share);
  static int Ioctl(void* context, DvdHandle handle, uint32_t code, const void* in, uint32_t inSize,
                   void* out, uint32_t outSize, uint32_t* returned);
  static int ReadCall(void* context, DvdHandle handle, void* buffer, uint32_t size, uint32_t* got);
  static int Write(void* context, DvdHandle handle, const void* data, uint32_t size,
                   uint32_t* written);
  static int Close(void* context, DvdHandle handle);
  static uint32_t LastError(void* context);

  DvdDriver table_;
  mutable std::mutex lock_;
  std::deque<Read> script_;
  size_t reads_ = 0;
  std::vector<uint32_t> timeouts_;
};

}  // namespace test
}  // namespace dvd
