// The host side of the wire, spoken straight to a driver table: what the
// device object does, without the device object.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dovaduvi/driver.h"
#include "simulator/simulator.h"
#include "tests/support/worked_example.h"

namespace dvd {
namespace sim {
namespace test {

using Bytes = std::vector<uint8_t>;

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A bulk message: the big-endian length of everything after it, then it.
inline Bytes Framed(const Bytes& body) {
  const uint32_t n = static_cast<uint32_t>(body.size());
  Bytes out = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  return Cat(out, body);
}

// A scan request message carrying `text` (its lines, from the first line feed on).
inline Bytes ScanMessage(const std::string& text) { return Framed(Cat({0x81, 0x00}, Text(text))); }

// The end-of-page and the end-of-job frames.
inline const Bytes kPageEnd = {0, 0, 0, 2, 0x82, 0x82};
inline const Bytes kJobEnd = {0, 0, 0, 2, 0x82, 0x83};

// A vendor request's reply code and status (Wire::Ask): the scanner ready
// or not yet.
using Reply = std::pair<int, int>;
inline const Reply kReady = {0x82, 0x80};
inline const Reply kNotYet = {0xE0, 0x80};

class Wire {
 public:
  explicit Wire(const DvdDriver* driver, std::string path = kScannerPath)
      : d_(driver), path_(std::move(path)) {}
  ~Wire() {
    for (DvdHandle h : {in_, out_, dev_})
      if (h != DVD_INVALID_HANDLE) d_->close(d_->context, h);
  }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  DvdHandle Open(const std::string& path, uint32_t access, uint32_t share) {
    return d_->open(d_->context, path.c_str(), access, share);
  }

  // The device and pipes 0 (in) and 1 (out), opened as the device object does.
  bool OpenAll() {
    dev_ = Open(path_, DVD_GENERIC_READ | DVD_GENERIC_WRITE, DVD_FILE_SHARE_READ);
    in_ = Open(path_ + "\\0", DVD_GENERIC_READ, DVD_FILE_SHARE_READ);
    out_ = Open(path_ + "\\1", DVD_GENERIC_WRITE, 0);
    return dev_ != DVD_INVALID_HANDLE && in_ != DVD_INVALID_HANDLE && out_ != DVD_INVALID_HANDLE;
  }

  bool SetTimeout(uint32_t seconds) {
    DvdTimeouts t = {seconds, seconds, seconds};
    uint32_t got = 0;
    return d_->ioctl(d_->context, dev_, DVD_IOCTL_SET_TIMEOUT, &t, sizeof t, nullptr, 0, &got) == 1;
  }

  // One vendor request with a well-formed IO_BLOCK_EX. On success the reply
  // holds the bytes returned.
  bool Vendor(uint8_t request, Bytes* reply, uint32_t* error = nullptr) {
    uint8_t buffer[255] = {0};
    DvdIoBlockEx block = {};
    block.uLength = 255;
    block.pbyData = reinterpret_cast<uintptr_t>(buffer);
    block.bRequest = request;
    block.bmRequestType = 0xC0;
    block.fTransferDirectionIn = 1;
    uint32_t got = 0;
    const int ok = d_->ioctl(d_->context, dev_, DVD_IOCTL_SEND_USB_REQUEST, &block, sizeof block,
                             buffer, sizeof buffer, &got);
    if (error) *error = ok ? 0 : d_->last_error(d_->context);
    if (reply) reply->assign(buffer, buffer + got);
    return ok == 1;
  }

  // Reply code and status of a vendor request; {0, 0} when it failed.
  Reply Ask(uint8_t request) {
    Bytes reply;
    if (!Vendor(request, &reply) || reply.size() < 6) return {0, 0};
    return {reply[4], reply[5]};
  }

  bool Write(const Bytes& data) {
    uint32_t written = 0;
    return d_->write(d_->context, out_, data.data(), static_cast<uint32_t>(data.size()),
                     &written) == 1 &&
           written == data.size();
  }

  // One read of up to size bytes; false when it failed (error set).
  bool Read(Bytes* got, uint32_t size = 4096, uint32_t* error = nullptr) {
    Bytes buffer(size);
    uint32_t n = 0;
    const int ok = d_->read(d_->context, in_, buffer.data(), size, &n);
    if (error) *error = ok ? 0 : d_->last_error(d_->context);
    buffer.resize(n);
    *got = buffer;
    return ok == 1;
  }

  DvdHandle device() const { return dev_; }
  DvdHandle in() const { return in_; }
  DvdHandle out() const { return out_; }
  const DvdDriver* driver() const { return d_; }

 private:
  const DvdDriver* d_;
  std::string path_;
  DvdHandle dev_ = DVD_INVALID_HANDLE, in_ = DVD_INVALID_HANDLE, out_ = DVD_INVALID_HANDLE;
};

// The logon message for three texts.
inline Bytes Logon(const std::string& id, const std::string& pw, const std::string& code) {
  return Framed(Cat({0x21, 0x81, 0x0A}, Text("G=" + id + "\nH=" + pw + "\nC=" + code + "\n")));
}

inline const Bytes kMachineInfoRequest = {0, 0, 0, 2, 0x21, 0x00};

// The scan request of the worked example (115 bytes).
inline Bytes WorkedExample() {
  return ScanMessage(
      "\nR=A4\nS=A4\nX=300X300\nM=COLOR\nQ=PHOTO\nD=0\nU=OFF\nK=TIFF\nJ=M\n"
      "F=AUTO\nP=CNT\nB=SIMPLEX\nN=LEFTRIGHT\nE=OFF\nA=0,0,0,0\n");
}

// The worked example's settings.
using dvd::test::ExampleSettings;

}  // namespace test
}  // namespace sim
}  // namespace dvd
