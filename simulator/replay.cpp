// The replay driver (dovaduvi/replay.h): a pcapng capture of the device link
// read into its exchanges, and a driver table that answers from them.
#include "dovaduvi/replay.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The section header's type reads the same in either byte order, so such a block can be recognised
// before the byte order is known.
constexpr uint32_t kBlockSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kBlockInterface = 0x00000001;
constexpr uint32_t kBlockEnhancedPacket = 0x00000006;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint16_t kLinkTypeUsbLinuxMmapped = 220;
constexpr uint8_t kXferControl = 2;
constexpr uint8_t kXferBulk = 3;
constexpr uint8_t kJamCheck = 0xE0;
constexpr uint8_t kCancel = 0xC0;
// The handles are plain numbers that nothing dereferences. Open gives out pipe indexes below 8
// only, so pipe handles run from 0x200 to 0x207 and cannot meet the device's 0x100.
constexpr uintptr_t kDeviceHandle = 0x100;
constexpr uintptr_t kPipeHandle = 0x200;  // + the pipe's index

// Put together byte by byte, so neither the host's byte order nor the alignment of the address
// matters.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  // Each byte is widened before its shift: as an int, a top byte of 0x80 or more would be shifted
  // into the sign bit.
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | (uint64_t(Le32(p + 4)) << 32); }

// One transfer as the capture holds it: its submission and completion.
struct Exchange {
  uint8_t type = 0;  // kXferControl or kXferBulk
  uint8_t endpoint = 0;
  uint8_t setup[8] = {};
  uint32_t length = 0;       // the submission's: wLength, the bytes offered or the buffer
  std::vector<uint8_t> out;  // a write's bytes
  bool completed = false;
  bool ok = true;
  uint32_t error = 0;
  uint32_t count = 0;       // the completion's: bytes returned, written or read
  std::vector<uint8_t> in;  // a reply's or a read's bytes
  // Numbers of the submission's and the completion's packets, counted from 1 through the whole
  // capture and not anew in each section. packetC stays 0 when no completion was found.
  uint32_t packetS = 0, packetC = 0;
  bool Floating() const {
    // These two requests are matched outside the scan thread's order, each by a cursor of its own.
    // The type is tested first because the setup bytes mean nothing for a bulk transfer.
    return type == kXferControl && (setup[1] == kJamCheck || setup[1] == kCancel);
  }
};

// One pcapng section, which stands for one connection to the device; its exchanges lie in the
// order of their submissions.
struct Section {
  std::string path;
  std::vector<uint8_t> pipes;  // the 68-byte pipe configuration
  std::vector<Exchange> exchanges;
};

// The value of "key=" in a comment, or fallback.
uint32_t CommentValue(const std::string& comment, const char* key, uint32_t fallback) {
  // The first "key=" anywhere in the comment counts, and its number ends at the first character
  // that is no decimal digit: "ok=0 lasterror=31" gives 31 for lasterror.
  const std::string k = std::string(key) + "=";
  size_t at = comment.find(k);
  if (at == std::string::npos) return fallback;
  return static_cast<uint32_t>(std::strtoul(comment.c_str() + at + k.size(), nullptr, 10));
}

std::vector<uint8_t> FromHex(const std::string& text) {
  std::vector<uint8_t> bytes;
  // Takes two digits at a time; a single digit left at the end is dropped, so "0a1" gives the one
  // byte 0x0a.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
  }
  return bytes;
}

// At most 48 bytes in hex from `from` (rounded down to 16), with where they
// lie when that is not the whole.
std::string Hex(const uint8_t* bytes, size_t size, size_t from = 0) {
  static const char kDigits[] = "0123456789abcdef";
  if (size == 0) return "(no bytes)";
  // With 100 bytes and from = 37, the text starts with "[32] ... ", shows bytes 32 to 79 and ends
  // with "(100 bytes)". A start beyond the end falls back to 0.
  from = from < size ? from / 16 * 16 : 0;
  const size_t to = from + 48 < size ? from + 48 : size;
  std::string text;
  if (from != 0) text += "[" + std::to_string(from) + "] ... ";
  for (size_t i = from; i < to; ++i) {
    if (i != from) text += ' ';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  if (from != 0 || to < size) text += " (" + std::to_string(size) + " bytes)";
  return text;
}

// The trace line of the library's request that a transfer belongs to.
std::string RequestName(uint8_t type, const uint8_t* setup, const uint8_t* data, size_t size,
                        uint32_t length) {
  // Control requests are told apart by setup byte 1, the request code.
  if (type == kXferControl) {
    switch (setup[1]) {
      case 0x41:
        return "CDoVadUviCom::ConnectReq";
      case 0x42:
        return "CDoVadUviCom::DisconnectReq";
      case 0x82:
        return "CDoVadUviCom::PageDataReq";
      case 0x91:
        return "CDoVadUviCom::PageDataRetryReq";
      case 0x90:
        return "CDoVadUviCom::PageDataOK";
      case 0x83:
        return "CDoVadUviCom::JobEndReq";
      case 0xC0:
        return "CDoVadUviCom::CancelReq";
      case 0xE0:
        return "CDoVadUviCom::JamCheckReq";
      default:
        return "a vendor request";
    }
  }
  // Bytes 4 and 5 of a message header tell the written messages apart, hence the need for at least
  // 6 bytes.
  if (data != nullptr && size >= 6) {
    if (data[4] == 0x21 && data[5] == 0x81) return "CDoVadUviCom::LogonUserReq";
    if (data[4] == 0x21 && data[5] == 0x00) return "CDoVadUviCom::MachineInfoReq";
    if (data[4] == 0x81 && data[5] == 0x00) return "CDoVadUviCom::ScanReq";
    return "a bulk write";
  }
  if (data != nullptr) return "a bulk write";
  // Callers pass null data for a read, which has no bytes of its own to be named by, only the size
  // it asks for.
  return length == 4096 ? "CDoVadUviCom::ReadData"
                        : "a bulk read of " + std::to_string(length) + " bytes";
}

// Mask the value of a logon message's password line as the capture does.
void MaskPassword(std::vector<uint8_t>& data) {
  // Only a message with the codes 0x21 0x81 and a line feed right behind its header is touched.
  // The lines are then walked up to the first that begins with "H=". Each byte of the value
  // becomes one star, "H=abc" turning into "H=***", so the length stays and can still be compared.
  if (data.size() < 7 || data[4] != 0x21 || data[5] != 0x81 || data[6] != 0x0A) return;
  size_t line = 7;
  while (line < data.size()) {
    size_t end = line;
    while (end < data.size() && data[end] != 0x0A) ++end;
    if (end - line >= 2 && data[line] == 'H' && data[line + 1] == '=') {
      for (size_t i = line + 2; i < end; ++i) data[i] = '*';
      return;
    }
    line = end + 1;
  }
}

// Walks the blocks once. A section header starts a new Section, an interface block gives it its
// path and pipes, a submission packet appends an exchange, and a completion packet fills in the
// exchange with the same URB id. On false, `error` holds the reason and `sections` may be partly
// filled.
bool ReadCapture(const char* file, std::vector<Section>* sections, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *error = std::string("cannot open ") + file;
    return false;
  }
  // The extra parentheses keep this from being read as the declaration of a function.
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  size_t at = 0;
  uint32_t packet = 0;
  // Points into *sections, whose elements may move when it grows, so it is set again after each
  // emplace_back.
  Section* section = nullptr;
  std::map<uint64_t, size_t> open;  // URB id -> exchange waiting for its completion
  // 12 bytes is the smallest block: its type, its length and the length repeated at the end. Fewer
  // bytes than that at the end of the file are ignored.
  while (at + 12 <= bytes.size()) {
    const uint8_t* b = bytes.data() + at;
    const uint32_t type = Le32(b);
    const uint32_t total = Le32(b + 4);
    // A length below 12 must be refused because `at` advances by it: a length of 0 would leave the
    // loop on the same block forever.
    if (total < 12 || total % 4 != 0 || at + total > bytes.size()) {
      *error = "a block at byte " + std::to_string(at) + " is cut short";
      return false;
    }
    if (type == kBlockSectionHeader) {
      if (Le32(b + 8) != kByteOrderMagic) {
        *error = "not a little-endian pcapng section";
        return false;
      }
      sections->emplace_back();
      section = &sections->back();
      // The map's indexes belong to the previous section's exchanges; kept, they would let a
      // completion here pick an unrelated exchange.
      open.clear();
    } else if (section == nullptr) {
      *error = "not a pcapng file";
      return false;
    } else if (type == kBlockInterface) {
      if (Le16(b + 8) != kLinkTypeUsbLinuxMmapped) {
        *error = "the interface is not of the USB link type 220";
        return false;
      }
      // Options start behind the 16 fixed bytes and stop before the repeated length in the block's
      // last 4.
      for (size_t o = at + 16; o + 4 <= at + total - 4;) {
        const uint16_t code = Le16(bytes.data() + o);
        const uint16_t len = Le16(bytes.data() + o + 2);
        if (code == 0) break;
        const std::string value(reinterpret_cast<const char*>(bytes.data() + o + 4), len);
        // Option 2 is the interface's name, here the device path that the replay offers; option 1
        // is a comment, used here to carry the pipe configuration in hex.
        if (code == 2) section->path = value;
        if (code == 1 && value.compare(0, 6, "pipes=") == 0)
          section->pipes = FromHex(value.substr(6));
        // Values are padded to a multiple of 4: one of 5 bytes takes 4 + 8 = 12 bytes with its
        // code and length.
        o += 4 + ((len + 3u) & ~3u);
      }
    } else if (type == kBlockEnhancedPacket) {
      ++packet;
      const uint32_t captured = Le32(b + 20);
      // The packet starts 28 bytes into the block and must hold at least the 64-byte USB header,
      // from which all the fields below are read.
      if (captured < 64 || 28 + captured > total) {
        *error = "packet " + std::to_string(packet) + " is no USB packet";
        return false;
      }
      const uint8_t* u = b + 28;
      std::string comment;
      // The options follow the packet's bytes, padded to a multiple of 4. If there are several
      // comments, the last one counts.
      for (size_t o = at + 28 + ((captured + 3u) & ~3u); o + 4 <= at + total - 4;) {
        const uint16_t code = Le16(bytes.data() + o);
        const uint16_t len = Le16(bytes.data() + o + 2);
        if (code == 0) break;
        if (code == 1) comment.assign(reinterpret_cast<const char*>(bytes.data() + o + 4), len);
        o += 4 + ((len + 3u) & ~3u);
      }
      const uint64_t id = Le64(u);
      const char kind = static_cast<char>(u[8]);
      const uint32_t length = Le32(u + 32);
      const uint32_t dataSize = Le32(u + 36);
      // The payload is the smaller of what was captured behind the header and what the header
      // announces: 100 captured bytes leave 36, so an announced 20 gives 20 and an announced 50
      // gives 36.
      const std::vector<uint8_t> data(
          u + 64, u + 64 + (captured - 64 < dataSize ? captured - 64 : dataSize));
      if (kind == 'S') {
        Exchange x;
        x.type = u[9];
        x.endpoint = u[10];
        std::memcpy(x.setup, u + 40, 8);
        x.length = length;
        x.out = data;
        x.packetS = packet;
        // An index and not a pointer, since later push_backs may move the exchanges. An id
        // submitted again replaces its earlier entry.
        open[id] = section->exchanges.size();
        section->exchanges.push_back(x);
      } else if (kind == 'C') {
        auto found = open.find(id);
        if (found == open.end()) continue;
        Exchange& x = section->exchanges[found->second];
        open.erase(found);
        x.completed = true;
        x.packetC = packet;
        // An "ok=" in the packet's comment outranks the URB's status; without one, status 0 means
        // success and anything else failure.
        x.ok = CommentValue(comment, "ok", static_cast<int32_t>(Le32(u + 28)) == 0 ? 1 : 0) != 0;
        // The driver's error code has no field in the USB header, so it can only come from the
        // comment, else it is 0.
        x.error = CommentValue(comment, "lasterror", 0);
        x.count = length;
        x.in = data;
      }
    }
    at += total;
  }
  // Success thus implies at least one section, which Current() and SectionForOpen() rely on when
  // they index `sections` without a check.
  size_t transfers = 0;
  for (const Section& s : *sections) transfers += s.exchanges.size();
  if (transfers == 0) {
    *error = "the capture holds no USB transfer";
    return false;
  }
  return true;
}

// Kept per thread, so that a failed jam check on one thread does not overwrite the error that
// another is about to ask for.
thread_local uint32_t t_lastError = 0;

}  // namespace

// The state behind one driver table. The table's functions that use it take `mutex` first and then
// call the members below, which do not lock; as the mutex is not recursive, locking in a member
// would deadlock. Three cursors walk the current section's exchanges independently: one for the
// scan thread's transfers, one for jam checks, one for cancels.
struct DvdReplay {
  DvdDriver table;
  std::vector<Section> sections;
  std::string file;

  std::mutex mutex;
  size_t section = 0;
  bool started = false;  // a device of the current section has been opened
  size_t cursor = 0;     // the next exchange of the scan thread
  // Exchanges before this index have been passed over or used by jam checks.
  size_t pollCursor = 0;
  size_t cancelCursor = 0;
  // Repeated when a jam check comes too early for the next recorded one. It points into the
  // current section's exchanges, so Open clears it when the section changes.
  const Exchange* lastPoll = nullptr;
  Exchange noJam;  // the answer to a jam check before any the capture holds
  // Once set it stays set: Take then refuses every transfer, as the library and the capture are
  // out of step.
  bool failed = false;
  std::string report;

  Section& Current() { return sections[section]; }

  // The index of the scan thread's next exchange (past the floating ones).
  size_t NextFixed(size_t from) {
    // Returns the number of exchanges when only floating ones are left. With a bulk, two jam
    // checks and a bulk, a start at 1 gives 3.
    const std::vector<Exchange>& xs = Current().exchanges;
    while (from < xs.size() && xs[from].Floating()) ++from;
    return from;
  }
  // Jam checks and cancels left over do not keep a section open.
  bool SectionDone() { return NextFixed(cursor) >= Current().exchanges.size(); }

  // The section the next connection opens.
  size_t SectionForOpen() {
    // Moves on only when the current section has been opened, its fixed exchanges are used up and
    // another follows. EnumInterface and Open both ask here, so the path given out is the one
    // accepted next.
    if (started && SectionDone() && section + 1 < sections.size()) return section + 1;
    return section;
  }

  // Returns 0, the driver's value for failure, so that callers can return the result directly.
  int Fail(uint32_t error) {
    t_lastError = error;
    return 0;
  }

  // Records the failure and writes the report, with the library's transfer above the recorded one.
  // `x` is null when the capture has nothing to set against it; otherwise it must point into the
  // current section's exchanges, since its number is worked out from its address. `differsAt`
  // makes both hex dumps show the same stretch around the first differing byte.
  int Mismatch(const Exchange* x, const std::string& what, const std::vector<uint8_t>& library,
               const uint8_t* libSetup, uint8_t libType, uint32_t libLength, bool write,
               size_t differsAt = 0) {
    failed = true;
    char head[160];
    std::string text = "replay of " + file + ": the library's transfer does not match the capture";
    if (x == nullptr) {
      text += " (the capture has no more transfers)\n";
    } else {
      std::snprintf(head, sizeof head, " at packets %u-%u (connection %zu, exchange %zu)\n",
                    x->packetS, x->packetC, section + 1,
                    static_cast<size_t>(x - Current().exchanges.data()) + 1);
      text += head;
    }
    text += "  " + what + "\n";
    text += "  library: " +
            RequestName(libType, libSetup, write ? library.data() : nullptr, library.size(),
                        libLength) +
            ", " +
            (libType == kXferControl
                 ? "setup " + Hex(libSetup, 8)
                 : (write ? "write " + Hex(library.data(), library.size(), differsAt)
                          : "read of " + std::to_string(libLength) + " bytes")) +
            "\n";
    if (x != nullptr) {
      text +=
          "  capture: " +
          RequestName(x->type, x->setup,
                      x->type == kXferBulk && (x->endpoint & 0x80) == 0 ? x->out.data() : nullptr,
                      x->out.size(), x->length) +
          ", " +
          (x->type == kXferControl ? "setup " + Hex(x->setup, 8)
                                   : ((x->endpoint & 0x80) == 0
                                          ? "write " + Hex(x->out.data(), x->out.size(), differsAt)
                                          : "read of " + std::to_string(x->length) + " bytes")) +
          "\n";
    }
    if (report.empty()) report = text;
    return Fail(DVD_ERROR_GEN_FAILURE);
  }

  // The next exchange of the scan thread, checked against the library's
  // transfer; null after a mismatch.
  const Exchange* Take(uint8_t type, uint8_t endpoint, const uint8_t* setup, uint32_t length,
                       const std::vector<uint8_t>& out, bool write) {
    if (failed) {
      Fail(DVD_ERROR_GEN_FAILURE);
      return nullptr;
    }
    std::vector<Exchange>& xs = Current().exchanges;
    // A jam check leaves `cursor` alone, so it can come between any two transfers of the scan
    // thread.
    if (type == kXferControl && setup[1] == kJamCheck) return TakePoll(setup, out);
    if (type == kXferControl && setup[1] == kCancel) {
      // Searches for the next recorded cancel wherever it lies in the section, since the library
      // may cancel earlier or later than it did in the capture.
      while (cancelCursor < xs.size() &&
             !(xs[cancelCursor].Floating() && xs[cancelCursor].setup[1] == kCancel)) {
        ++cancelCursor;
      }
      if (cancelCursor >= xs.size()) {
        Mismatch(nullptr, "a cancel that the capture does not hold", out, setup, type, length,
                 write);
        return nullptr;
      }
      const Exchange* x = &xs[cancelCursor++];
      if (std::memcmp(x->setup, setup, 8) != 0) {
        Mismatch(x, "the setup differs", out, setup, type, length, write);
        return nullptr;
      }
      return x;
    }
    // Floating exchanges are skipped here, as they are answered through their own cursors.
    cursor = NextFixed(cursor);
    if (cursor >= xs.size()) {
      Mismatch(nullptr, "a transfer after the last one recorded", out, setup, type, length, write);
      return nullptr;
    }
    const Exchange* x = &xs[cursor];
    std::string differs;
    size_t differsAt = 0;
    // The checks go from the coarse to the fine, and only the first difference is reported. The
    // length of a control transfer needs no check of its own, being part of the setup bytes.
    if (x->type != type) {
      differs = "a different kind of transfer";
    } else if (type == kXferControl) {
      for (int i = 0; i < 8 && differs.empty(); ++i) {
        if (x->setup[i] != setup[i]) differs = "setup byte " + std::to_string(i) + " differs";
      }
    } else if (x->endpoint != endpoint) {
      char text[64];
      std::snprintf(text, sizeof text, "the endpoint differs (0x%02x, recorded 0x%02x)", endpoint,
                    x->endpoint);
      differs = text;
    } else if (write) {
      // The capture holds stars in place of the password, so the library's bytes are masked alike
      // before the comparison; otherwise each logon with a password would differ.
      std::vector<uint8_t> masked = out;
      MaskPassword(masked);
      // The common part is compared before the lengths, so a changed byte is named even when the
      // lengths differ too: "abXde" against a recorded "abcd" gives "byte 2 differs".
      const size_t common = masked.size() < x->out.size() ? masked.size() : x->out.size();
      for (size_t i = 0; i < common && differs.empty(); ++i) {
        if (masked[i] != x->out[i]) {
          differs = "byte " + std::to_string(i) + " differs";
          differsAt = i;
        }
      }
      if (differs.empty() && masked.size() != x->out.size()) {
        differs = "the length differs (" + std::to_string(masked.size()) + ", recorded " +
                  std::to_string(x->out.size()) + ")";
      }
    } else if (x->length != length) {
      differs = "the read's size differs (" + std::to_string(length) + ", recorded " +
                std::to_string(x->length) + ")";
    }
    if (!differs.empty()) {
      Mismatch(x, differs, out, setup, type, length, write, differsAt);
      return nullptr;
    }
    // Only a match moves the cursor, so an exchange that did not match still counts in
    // DvdReplayRemaining.
    ++cursor;
    return x;
  }

  // Answers a jam check from the stretch between the scan thread's last answered transfer and its
  // next. Take a bulk (0), a jam check (1), a bulk (2) and a jam check (3). With 0 answered, the
  // first check gets 1 and a second one gets 1 again, because 3 lies behind the unanswered 2. Once
  // 2 is answered, the next check gets 3.
  const Exchange* TakePoll(const uint8_t* setup, const std::vector<uint8_t>& out) {
    std::vector<Exchange>& xs = Current().exchanges;
    // Not before the scan thread's last answered exchange, not past its next.
    size_t from = pollCursor > cursor ? pollCursor : cursor;
    if (cursor > 0 && from < cursor) from = cursor;
    const size_t limit = NextFixed(cursor);
    size_t i = from;
    while (i < xs.size() && !(xs[i].Floating() && xs[i].setup[1] == kJamCheck)) ++i;
    const Exchange* x = nullptr;
    // The second condition lets the very first jam check take a recorded one from further on,
    // there being no earlier answer to repeat.
    if (i < limit || (i < xs.size() && lastPoll == nullptr)) {
      x = &xs[i];
      pollCursor = i + 1;
      lastPoll = x;
    } else {
      x = lastPoll;
    }
    if (x == nullptr) {
      // The monitor's timer came round once more than while the capture
      // was made, before any jam check of it: the scanner said nothing of
      // a jam then, and says so now.
      noJam.type = kXferControl;
      // The caller's own setup is copied in, so the comparison below holds for this answer.
      std::memcpy(noJam.setup, setup, sizeof noJam.setup);
      noJam.length = 255;
      noJam.completed = true;
      // Matches the six bytes of `in`; Ioctl would treat a count of 0 as a reply without data and
      // set the last error.
      noJam.count = 6;
      noJam.in = {0x00, 0x00, 0x00, 0x00, kJamCheck, 0x80};
      x = &noJam;
    }
    if (std::memcmp(x->setup, setup, 8) != 0) {
      Mismatch(x, "the setup differs", out, setup, kXferControl, 255, false);
      return nullptr;
    }
    return x;
  }

  // The endpoint of a handle, from the pipe configuration.
  uint8_t Endpoint(DvdHandle handle, bool in) {
    // The configuration is a 4-byte count and then 8 bytes for each pipe, with the endpoint
    // address at byte 2 and the type at byte 4; 8 pipes make 4 + 8 * 8 = 68 bytes.
    const std::vector<uint8_t>& p = Current().pipes;
    const uint32_t count = p.size() >= 4 ? Le32(p.data()) : 0;
    const uintptr_t h = reinterpret_cast<uintptr_t>(handle);
    // For handle 0x201 the record starts at byte 12, so the endpoint is byte 14 and the
    // configuration must have at least 20 bytes.
    if (h >= kPipeHandle && h < kPipeHandle + 8 && h - kPipeHandle < count &&
        p.size() >= 4 + 8 * (h - kPipeHandle + 1)) {
      return p[4 + 8 * (h - kPipeHandle) + 2];
    }
    // A handle that is no configured pipe, such as the device's own, gets the first bulk pipe
    // (type 2) of the wanted direction; bit 0x80 of an endpoint address marks input.
    for (uint32_t i = 0; i < count && i < 8 && p.size() >= 4 + 8 * (i + 1); ++i) {
      const uint8_t* info = p.data() + 4 + 8 * i;
      if (Le32(info + 4) == 2 && ((info[2] & 0x80) != 0) == in) return info[2];
    }
    return in ? 0x81 : 0x02;
  }
};

namespace {

DvdReplay* Of(void* context) { return static_cast<DvdReplay*>(context); }

// The context itself serves as the set, so there is nothing to allocate here or to free in
// CloseSet.
void* OpenSet(void* context) { return context; }

int EnumInterface(void* context, void* /*set*/, uint32_t index, char* path, uint32_t size,
                  uint32_t* required) {
  DvdReplay* r = Of(context);
  std::lock_guard<std::mutex> lock(r->mutex);
  // The replay offers a single device, at index 0.
  if (index > 0) return DVD_ENUM_NO_MORE;
  const std::string& name = r->sections[r->SectionForOpen()].path;
  const uint32_t need = static_cast<uint32_t>(name.size() + 1);
  // Set before the buffer is checked, so a caller can ask for the size with a null path and call
  // again with enough room.
  if (required != nullptr) *required = need;
  if (path == nullptr || size < need) return DVD_ENUM_MORE_DATA;
  std::memcpy(path, name.c_str(), need);
  return DVD_ENUM_OK;
}

void CloseSet(void*, void*) {}

DvdHandle Open(void* context, const char* path, uint32_t, uint32_t) {
  DvdReplay* r = Of(context);
  std::lock_guard<std::mutex> lock(r->mutex);
  const size_t next = r->SectionForOpen();
  const std::string& device = r->sections[next].path;
  const std::string name = path;
  if (name == device) {
    // Only a change of section rewinds the cursors; opening the same section's device again goes
    // on where the replay stood.
    if (next != r->section) {
      r->section = next;
      r->cursor = r->pollCursor = r->cancelCursor = 0;
      r->lastPoll = nullptr;
    }
    r->started = true;
    return reinterpret_cast<DvdHandle>(kDeviceHandle);
  }
  // A pipe's path is the device's path, a backslash and the pipe's index: an ending of "\3" gives
  // handle 0x203.
  if (name.size() > device.size() + 1 && name.compare(0, device.size(), device) == 0 &&
      name[device.size()] == '\\') {
    const unsigned long index = std::strtoul(name.c_str() + device.size() + 1, nullptr, 10);
    if (index < 8) return reinterpret_cast<DvdHandle>(kPipeHandle + index);
  }
  t_lastError = DVD_ERROR_FILE_NOT_FOUND;
  return DVD_INVALID_HANDLE;
}

int Ioctl(void* context, DvdHandle, uint32_t code, const void* in, uint32_t inSize, void* out,
          uint32_t outSize, uint32_t* returned) {
  DvdReplay* r = Of(context);
  std::lock_guard<std::mutex> lock(r->mutex);
  if (returned != nullptr) *returned = 0;
  // Timeouts are accepted without effect, since the replay does not wait for a device.
  if (code == DVD_IOCTL_SET_TIMEOUT) return 1;
  if (code == DVD_IOCTL_GET_PIPE_CONFIGURATION) {
    const std::vector<uint8_t>& p = r->Current().pipes;
    const uint32_t n =
        static_cast<uint32_t>(p.size()) < outSize ? static_cast<uint32_t>(p.size()) : outSize;
    if (out != nullptr && n != 0) std::memcpy(out, p.data(), n);
    if (returned != nullptr) *returned = n;
    return 1;
  }
  if (code != DVD_IOCTL_SEND_USB_REQUEST || in == nullptr || inSize < sizeof(DvdIoBlockEx)) {
    return r->Fail(DVD_ERROR_INVALID_PARAMETER);
  }
  DvdIoBlockEx block;
  std::memcpy(&block, in, sizeof block);
  // Rebuilds the 8 setup bytes as they lie in the capture, the 16-bit fields low byte first: a
  // uLength of 255 becomes 0xFF 0x00.
  const uint8_t setup[8] = {block.bmRequestType,
                            block.bRequest,
                            static_cast<uint8_t>(block.uOffset),
                            static_cast<uint8_t>(block.uOffset >> 8),
                            static_cast<uint8_t>(block.uIndex),
                            static_cast<uint8_t>(block.uIndex >> 8),
                            static_cast<uint8_t>(block.uLength),
                            static_cast<uint8_t>(block.uLength >> 8)};
  const Exchange* x = r->Take(kXferControl, 0x80, setup, block.uLength, {}, false);
  if (x == nullptr) return 0;
  const uint32_t n =
      static_cast<uint32_t>(x->in.size()) < outSize ? static_cast<uint32_t>(x->in.size()) : outSize;
  if (out != nullptr && n != 0) std::memcpy(out, x->in.data(), n);
  // A request that succeeded without returning data sets the recorded error too, though the call
  // still returns 1.
  if (!x->ok || x->count == 0) t_lastError = x->error;
  if (!x->ok) return 0;
  if (returned != nullptr) *returned = n;
  return 1;
}

int Read(void* context, DvdHandle handle, void* buffer, uint32_t size, uint32_t* got) {
  DvdReplay* r = Of(context);
  std::lock_guard<std::mutex> lock(r->mutex);
  if (got != nullptr) *got = 0;
  // Take does not compare the setup of a bulk transfer; the zeros only give it something to point
  // to.
  const uint8_t setup[8] = {};
  const Exchange* x = r->Take(kXferBulk, r->Endpoint(handle, true), setup, size, {}, false);
  if (x == nullptr) return 0;
  if (!x->ok) return r->Fail(x->error);
  const uint32_t n =
      static_cast<uint32_t>(x->in.size()) < size ? static_cast<uint32_t>(x->in.size()) : size;
  if (n != 0) std::memcpy(buffer, x->in.data(), n);
  if (got != nullptr) *got = n;
  return 1;
}

int Write(void* context, DvdHandle handle, const void* data, uint32_t size, uint32_t* written) {
  DvdReplay* r = Of(context);
  std::lock_guard<std::mutex> lock(r->mutex);
  if (written != nullptr) *written = 0;
  const uint8_t setup[8] = {};
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  const std::vector<uint8_t> out(bytes, bytes + size);
  const Exchange* x = r->Take(kXferBulk, r->Endpoint(handle, false), setup, size, out, true);
  if (x == nullptr) return 0;
  if (!x->ok) return r->Fail(x->error);
  // The recorded count, held to `size` so that no more is reported written than was offered.
  if (written != nullptr) *written = x->count < size ? x->count : size;
  return 1;
}

// Handles own nothing, so closing one leaves the cursors alone; the next Open decides whether the
// section changes.
int Close(void*, DvdHandle) { return 1; }
uint32_t LastError(void*) { return t_lastError; }
// Nothing can be pending, since reads and writes are answered at once. The cancel request to the
// scanner is a different thing and goes through Ioctl.
int Cancel(void*, DvdHandle) { return 1; }

}  // namespace

extern "C" {

// Returns a replay that the caller must give to DvdReplayClose, or null with the reason in
// `error`, cut to `size` and terminated.
DVD_SIMULATOR_API DvdReplay* DvdReplayOpen(const char* file, char* error, size_t size) {
  std::vector<Section> sections;
  std::string reason;
  if (file == nullptr || !ReadCapture(file, &sections, &reason)) {
    if (file == nullptr) reason = "no file";
    if (error != nullptr && size != 0) std::snprintf(error, size, "%s", reason.c_str());
    return nullptr;
  }
  DvdReplay* r = new DvdReplay();
  r->sections = std::move(sections);
  r->file = file;
  // Entries of the table that are not set below stay zero.
  std::memset(&r->table, 0, sizeof r->table);
  r->table.version = DVD_DRIVER_VERSION;
  // Each function of the table gets this pointer back as its context. The table lies inside the
  // replay, so it is gone once the replay is closed.
  r->table.context = r;
  r->table.open_interface_set = &OpenSet;
  r->table.enum_interface = &EnumInterface;
  r->table.close_interface_set = &CloseSet;
  r->table.open = &Open;
  r->table.ioctl = &Ioctl;
  r->table.read = &Read;
  r->table.write = &Write;
  r->table.close = &Close;
  r->table.last_error = &LastError;
  r->table.cancel = &Cancel;
  return r;
}

DVD_SIMULATOR_API const DvdDriver* DvdReplayDriver(const DvdReplay* replay) {
  return replay != nullptr ? &replay->table : nullptr;
}

DVD_SIMULATOR_API int DvdReplayFailed(const DvdReplay* replay) {
  if (replay == nullptr) return 0;
  // The cast is needed because locking changes the mutex, though not the state that is asked for.
  std::lock_guard<std::mutex> lock(const_cast<DvdReplay*>(replay)->mutex);
  return replay->failed ? 1 : 0;
}

DVD_SIMULATOR_API const char* DvdReplayReport(const DvdReplay* replay) {
  if (replay == nullptr) return "";
  std::lock_guard<std::mutex> lock(const_cast<DvdReplay*>(replay)->mutex);
  // The text belongs to the replay: fetch it after the transfers have ended, as a first mismatch
  // rewrites it, and do not use it after DvdReplayClose.
  return replay->report.c_str();
}

DVD_SIMULATOR_API uint32_t DvdReplayRemaining(const DvdReplay* replay) {
  if (replay == nullptr) return 0;
  DvdReplay* r = const_cast<DvdReplay*>(replay);
  std::lock_guard<std::mutex> lock(r->mutex);
  uint32_t left = 0;
  for (size_t s = r->section; s < r->sections.size(); ++s) {
    const std::vector<Exchange>& xs = r->sections[s].exchanges;
    // The current section counts from its cursor, later ones from their start. With 5 fixed
    // exchanges of which 3 are answered, and 4 in the next section, the result is 6.
    for (size_t i = s == r->section ? r->cursor : 0; i < xs.size(); ++i) {
      if (!xs[i].Floating()) ++left;
    }
  }
  return left;
}

DVD_SIMULATOR_API void DvdReplayClose(DvdReplay* replay) { delete replay; }

}  // extern "C"
