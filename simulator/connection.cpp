// The connection side of the simulated scanner: the answers to the vendor
// requests, and the bulk-out messages of the handshake (logon, machine
// information) beside the scan request.
#include <cstring>

#include "simulator/state.h"

namespace dvd {
namespace sim {

// The answer starts as an echo of the request with status 0x80, and a case changes only what
// differs. PageData, EndJob and JamCheck get both pointers because they may replace either byte.
void Simulator::State::Answer(uint8_t req, uint8_t* code, uint8_t* status) {
  *code = req;
  *status = 0x80;
  switch (req) {
    // Connecting drops an open job and the queued replies, so the first read of a new session
    // cannot return bytes of the one before. A disconnect closes the job but leaves the queue.
    case kReqConnect:
      CloseJob();
      queue.clear();
      break;
    case kReqDisconnect:
      CloseJob();
      break;
    case kReqPageData:
      PageData(code, status);
      break;
    case kReqPageDataOk:
      break;
    case kReqPageDataRetry:
      *code = 0x90;
      Retry();
      break;
    case kReqJobEnd:
      EndJob(code, status);
      break;
    case kReqCancel:
      // Only marks the open job. Without one the cancel is still answered with 0x80 and has no
      // effect.
      if (jobOpen) cancelled = true;
      break;
    case kReqJamCheck:
      JamCheck(code, status);
      break;
    default:
      *status = 0x81;
      break;
  }
}

void Simulator::State::Logon(const uint8_t* data, uint32_t size) {
  // The size test must come first: it guards data[6] and keeps size - 4 from wrapping. The first
  // four bytes count what follows them, so a 20-byte message carries 16 there.
  bool ok = size >= 7 && BigEndian32(data) == size - 4 && data[6] == 0x0A && data[size - 1] == 0x0A;
  std::vector<std::string> lines;
  if (ok) lines = Lines(data + 7, size - 7);
  ok = ok && lines.size() == 3;
  static const char kKeys[] = "GHC";
  // Checks the form only, three lines keyed G, H and C in that order. An empty value passes here
  // and is compared only when checkLogon is set.
  for (size_t i = 0; ok && i < lines.size(); ++i)
    ok = lines[i].size() >= 2 && lines[i][0] == kKeys[i] && lines[i][1] == '=';
  if (ok && opt.checkLogon)
    ok = lines[0].substr(2) == opt.userId && lines[1].substr(2) == opt.password &&
         lines[2].substr(2) == opt.code;
  switch (opt.logonReply) {
    case LogonReply::kAnswer:
      PushReply(Message(0x81, ok ? 0x83 : 0x84));
      break;
    case LogonReply::kShort:
      // A length field that announces two bytes, queued without them.
      PushReply({0, 0, 0, 2});
      break;
    case LogonReply::kNone:
      break;
  }
}

void Simulator::State::MachineInformation() {
  const MachineLines& m = opt.machine;
  if (m.silent) return;
  if (!m.raw.empty()) {
    PushReply(m.raw);
    return;
  }
  PushReply(Message(m.cls, m.code,
                    "\nC=" + m.C + "\nE=" + m.E + "\nF=" + m.F + "\nG=" + m.G + "\nM=" + m.M +
                        "\nT=" + m.T + "\n"));
}

void Simulator::State::Received(const uint8_t* data, uint32_t size) {
  // Returns before data is touched, so an empty write with a null pointer is harmless here. Short
  // or unknown messages are dropped without a reply, although the write itself succeeds.
  if (size < 6) return;
  const uint8_t cls = data[4], code = data[5];
  if (cls == 0x21 && code == 0x81) {
    Logon(data, size);
  } else if (cls == 0x21 && code == 0x00) {
    static const uint8_t kRequest[6] = {0, 0, 0, 2, 0x21, 0x00};
    if (size == 6 && std::memcmp(data, kRequest, 6) == 0) MachineInformation();
  } else if (cls == 0x81 && code == 0x00) {
    Scan(data, size);
  }
}

}  // namespace sim
}  // namespace dvd
