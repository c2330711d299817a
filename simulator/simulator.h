// The scanner simulator: a still-image driver (dovaduvi/driver.h) that
// behaves as the scanner unit at the other end of the USB cable, byte for
// byte. This is its C++ interface for the in-tree tests (dvd_simulator);
// callers outside the tree use its C interface, dovaduvi/simulator.h
// (libdovaduvi-sim, installed).
//
//   dvd::sim::Simulator sim;               // one scanner, default answers
//   DoVadUviSetDriver(sim.Driver());       // before DoVadUviConnect
//   ... run the library ...
//   for (const auto& x : sim.Record()) ... // every exchange, both directions
//
// What it simulates
//   * Discovery: the interfaces of Options::interfaces (by default one
//     scanner whose path contains "usb#vid"). Opening the scanner's path
//     gives the device handle; "<path>\<index>" opens pipe <index> of
//     Options::pipes (by default 0: bulk-in 0x81, 1: bulk-out 0x02).
//     Opens of one path obey the share modes as the system applies them (an
//     exclusive pipe open twice fails with the sharing violation 32). A
//     non-scanner interface opens, but every call on it fails with
//     DVD_ERROR_GEN_FAILURE. Close always releases an open handle, also
//     after an unplug; OpenHandles() counts what is still open.
//   * I/O controls on the device handle:
//       IOCTL_SET_TIMEOUT (12 bytes in) stores the read, write and event
//         time-outs (seconds); every later read waits at most the read
//         time-out (Options::defaultTimeoutSeconds until the first one).
//       IOCTL_GET_PIPE_CONFIGURATION writes the 68-byte record.
//       IOCTL_SEND_USB_REQUEST checks the 24-byte IO_BLOCK_EX (uOffset 0,
//         uLength 255, pbyData the address of the out buffer, uIndex 0,
//         bmRequestType 0xC0, fTransferDirectionIn 1, out buffer of at least
//         255 bytes; otherwise it fails with DVD_ERROR_INVALID_PARAMETER) and
//         writes a 6-byte reply 00 00 00 00 <code> <status>, returning 6.
//     An I/O control on a pipe handle fails with DVD_ERROR_INVALID_PARAMETER.
//   * Bulk-out writes (on a bulk-out pipe or on the device handle) are parsed
//     as messages: logon 0x21 0x81, machine information request 0x21 0x00,
//     scan request 0x81 0x00. Anything else is recorded and ignored. A write
//     on a bulk-in pipe fails with kErrorAccessDenied (5).
//   * Bulk-in reads (on any bulk-in pipe or on the device handle) take the
//     front item of one queue of replies and page blocks: one queued item is
//     one read's worth. A read whose buffer is smaller than the item gets the
//     item's first bytes; the rest stays at the front as the next item. A
//     read with nothing queued waits (in dvd_simulator through plat::
//     waits, so the test clock speed-up applies) up to the read time-out and then fails with
//     DVD_ERROR_SEM_TIMEOUT; data queued meanwhile is delivered at once.
//     A read time-out of 0 seconds does not wait. A read on a bulk-out pipe
//     fails with kErrorAccessDenied (5).
//   * cancel(handle): every call on that handle that waits now (a read for
//     data, a call for its scripted time-out or delay) fails at once with
//     DVD_ERROR_OPERATION_ABORTED; a cancelled read takes nothing, what is
//     queued stays. Later calls are not affected. Recorded as a kCancel
//     exchange (its size: the calls it ended); 0 for a handle not open.
//   * Thread safety: every call may come from any thread. A read blocked
//     waiting holds no lock: vendor requests, writes and test calls go on
//     meanwhile. Destroy the simulator only when no call is under way
//     (after DoVadUviDisConnect).
//   * Record(): every call, appended when it returns (a read that waited is
//     stamped with its start and its end tick); the newest
//     Options::recordLimit of them, or none without Options::keepRecord.
//   * The wire file (Options::wireFile): every call as one text line,
//     written as it returns, stamped in microseconds, for a record of a
//     whole run that costs no memory. Its first lines, starting with "#",
//     name the columns and give the monotonic clock and the wall clock
//     (microseconds since 1970) read at one moment. Then one line a call:
//       START END THREAD CALL OK ERROR PIPE SIZE BYTES IOCTL REQUEST HEAD [PATH]
//     START, END: microseconds of the monotonic clock; THREAD: the calling
//     thread's number; CALL: enumerate, open, close, ioctl, read or write;
//     OK: 1 or 0, ERROR the error code when 0; PIPE: the pipe index, -1 for
//     the device handle (and for calls on no pipe); SIZE: the read buffer,
//     the I/O control's out buffer or the bytes offered to a write; BYTES:
//     the bytes read, written, or returned by an I/O control; IOCTL: its
//     code in hex, REQUEST: the vendor request code in hex ("-" for none);
//     HEAD: the first bytes (at most 6) in hex of what was read, written or
//     returned, "-" for none (page data that is not kept shows none); PATH:
//     what an open named.
//   * What a page shows: Job::look (PageLook), by default a readable sheet
//     drawn in the paper's millimetres at the request's resolution (the page
//     of a scan area is that part of it), with the classic pattern as an
//     option. A page's pixels depend only on the look, the request, the
//     page's number in its job and the row (PagePixels gives them).
//   * Memory: a page's blocks are made as they are read (and made again
//     from the start when the page is sent again), so a job holds a few
//     kilobytes of page data however many and however big its pages are;
//     with Options::keepData false and a bounded record the simulator's
//     memory stays flat.
//   * Unplug(): every call on every handle fails with
//     DVD_ERROR_DEVICE_NOT_CONNECTED from then on (a blocked read wakes and
//     fails at once) and no interface is listed, until Replug(). Handles
//     opened before the unplug stay dead after Replug().
//
// The vendor requests and their answers (reply code, status)
//   0x41 ConnectReq        0x41 0x80; a fresh session: an open job is
//                          closed and every queued reply dropped
//   0x42 DisconnectReq     0x42 0x80; closes a job that is still open
//   0x82 PageDataReq       see "Scan jobs"; 0xE0 0x80 outside a job
//   0x90 PageDataOK        0x90 0x80
//   0x91 PageDataRetryReq  0x90 0x80 (sic: the reply code is 0x90); the page
//                          sent last is sent again at the next ready poll
//   0x83 JobEndReq         0x83 0x80 ended, 0xC0 0x80 cancelled, 0xC1 0x80
//                          jammed (Job::jobEnd); the job is over afterwards;
//                          0x83 0x80 outside a job
//   0xC0 CancelReq         0xC0 0x80; cancels the open job (see below)
//   0xE0 JamCheckReq       0xE0 0x80 no jam, 0x81 jam, 0x82 cancel on the
//                          panel, 0x83 cover open
//   any other code         <code> 0x81
// Fault::Reply replaces an answer; the scanner then does nothing else for
// that request (no state changes: a replaced PageDataReq queues no page).
//
// Connection
//   Logon: the message must be 0x21 0x81 0x0A "G=<id>\n" "H=<pw>\n"
//   "C=<code>\n" with a length field that counts the rest. Answer (queued):
//   00 00 00 02 81 83 when accepted, 00 00 00 02 81 84 when the credentials
//   differ from Options::userId/password/code (only if checkLogon) or the
//   message is malformed. Options::logonReply can drop the answer (reads
//   time out) or shorten it to the 4 bytes 00 00 00 02.
//   Machine information request (exactly 00 00 00 02 21 00): queues one
//   message of at most 128 bytes: length, class, code (MachineLines::cls,
//   code; 0x21 0x80), 0x0A and the lines C, E, F, G, M, T (each "X=v\n"), or
//   MachineLines::raw byte for byte when not empty.
//
// Scan jobs
//   A scan request is parsed and checked line by line (ParseScanRequest):
//   the length field, the fifteen lines in the order R S X M Q D U K J F P B
//   N E A, each key once, values from the tables (paper names, 90X90 ..
//   600X600, MONO/GRAY/COLOR, TEXT/PHOTO/TEXT+PHOTO/OCR, -3..3, OFF/ON,
//   TIFF/JPEG/RGB, M/L2/L1/H1/H2, AUTO/DP/TABLE, CNT/STEP, SIMPLEX/DUPLEX,
//   LEFTRIGHT/TOP, E=ON exactly when A is not 0,0,0,0, A as "%d,%d,%d,%d"),
//   nothing after the last line. A malformed request is answered
//   00 00 00 02 81 82 and opens no job. A well-formed one takes the next job
//   script (QueueJob, else the default Options::job) and is answered
//   00 00 00 02 81 <Job::ackStatus>; 0x80, 0x8A and 0x8B open the job, any
//   other status (0x82 ...) does not. A new scan request replaces an open job.
//   PageDataReq in an open job, for the current page (or the end):
//     1. a standing jam / open cover: 0xE0 0x81 / 0xE0 0x83;
//     2. a pending cancel on the panel: 0xE0 0x82 once, and the job is
//        cancelled;
//     3. "not yet": 0xE0 0x80 for the first Job::notYet polls of each page
//        (and of the end of the job, unless the job is cancelled) - the
//        answer the scan thread polls again on;
//     4. otherwise 0x82 0x80, and the page's blocks are queued (unless they
//        are queued already); with no page left (all sent, or the job
//        cancelled) the end-of-job frame 00 00 00 02 82 83 is queued, once.
//   A page counts as sent when its last block has been read; the next ready
//   poll then brings the next page. PageDataRetryReq turns back to the page
//   sent last. PageDataOK changes nothing.
//   CancelReq or a cancel on the panel: the pages not yet queued are
//   dropped; blocks already queued are still delivered; the next ready poll
//   brings the end-of-job frame and JobEndReq answers 0xC0 0x80 (unless
//   Job::jobEnd says otherwise).
//   Feeder: F=TABLE scans one page; F=AUTO and F=DP scan Job::pages sheets,
//   one page each, or with B=DUPLEX two: the front, then the back (the
//   flatbed scans one side whatever B says).
//   A request whose scan area holds nothing of the paper (RequestedPageSize)
//   is answered 00 00 00 02 81 82 when the page size is left to it.
//
// Pages
//   Page n of a job has the pattern number Job::firstPage + n - 1. Its size
//   is Job::width x Job::height, or when those are 0 what the request asks
//   for: paper, output paper, scan area and resolution (RequestedPageSize,
//   the CUSTOM paper from MachineLines::C). The data sent follows the
//   request's M, J and K lines:
//   * M=COLOR or M=GRAY with J=M: a bitmap stream. Colour: the first header
//     00 00 00 06 82 81 alone; the size record (W, H big-endian 16-bit)
//     alone; then data frames of Cut::rowsPerFrame received rows, each row
//     3 x nRowWidth bytes (nRowWidth = W rounded up to 64): the pattern's
//     B, G, R bytes, then the tail filled with kTailByte; every frame header
//     alone, its payload in blocks of at most Cut::blockSize bytes; the
//     end-of-page frame alone. With Cut::packHeaders the next header and the
//     end-of-page frame ride behind the last row of a frame when they fit in
//     its block. Grey: the first header 00 00 00 06 82 81 with the size
//     record in one block of 10 bytes; data frames of Cut::rowsPerFrame rows
//     of W bytes; headers alone, payload blocks ending where the frame ends;
//     the end-of-page frame alone.
//   * otherwise (M=MONO, or J not M: compression on) a raw stream: the raw
//     bytes below in data frames of Cut::rawFramePayload bytes and the
//     end-of-page frame, all concatenated and cut into reads of up to
//     Cut::blockSize bytes that mix payload and headers, never splitting a
//     header. The raw bytes, by the K line:
//       K=JPEG: a baseline JFIF JPEG of the pattern (3 components for
//         COLOR, 1 for GRAY, 1 for MONO holding 0 and 255), quality by J,
//         from the least compression to the most: L2 95, L1 90, M 85,
//         H1 75, H2 50; the JFIF density is X in dots per inch. Built
//         without libjpeg
//         (JpegAvailable() false), the bytes of K=RGB instead.
//       K=TIFF: an uncompressed baseline little-endian TIFF, one strip: RGB
//         8-bit for COLOR, 8-bit BlackIsZero for GRAY, 1-bit WhiteIsZero
//         for MONO, resolution X dots per inch.
//       K=RGB: the plain pixels, top row first, no header: R, G, B per pixel
//         for COLOR, one byte per pixel for GRAY, packed 1-bit rows for MONO
//         (most significant bit first, 1 = black, each row padded to a
//         whole byte).
//   A broken page (Job::brokenPages) is sent with its first data frame
//   header's status byte set to 0x84 (for colour the header after the size
//   record, for grey the one after the first block, for raw the first
//   header), the rest of the stream after it, and the end-of-page frame
//   alone in a read of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dovaduvi/dovaduvi.h"
#include "dovaduvi/driver.h"

namespace dvd {
namespace sim {

// The default scanner path: contains "usb#vid".
extern const char* const kScannerPath;
// The byte that fills the tail of every received colour row.
constexpr uint8_t kTailByte = 0xEE;
// Error code of a read or write on a pipe of the wrong direction.
constexpr uint32_t kErrorAccessDenied = 5;

// ------------------------------------------------------------ options

// One still-image device interface of the system.
struct Interface {
  std::string path;
  bool scanner = false;     // opening it gives the simulated scanner
  bool failOpen = false;    // open fails with kErrorAccessDenied
  bool failDetail = false;  // enum_interface reports DVD_ENUM_FAILED for it
};

// One pipe of the configuration; its index is its place in Options::pipes.
struct Pipe {
  uint8_t endpoint = 0x81;  // bit 7: IN
  uint32_t type = 2;        // 0 control, 1 isochronous, 2 bulk, 3 interrupt
  uint16_t maxPacket = 512;
  uint8_t interval = 0;
  bool failOpen = false;  // "<path>\<index>" fails to open (DVD_ERROR_GEN_FAILURE)
};

// The machine information reply.
struct MachineLines {
  std::string C = "210,297";
  std::string E = "300X300";
  std::string F = "0,0,210,297";
  std::string G = "600X600";
  std::string M = "64";
  std::string T = "ON";
  uint8_t cls = 0x21;  // class and code of the reply
  uint8_t code = 0x80;
  bool silent = false;       // no reply at all (reads time out)
  std::vector<uint8_t> raw;  // when not empty: the whole reply, sent as it is
};

enum class LogonReply {
  kAnswer,  // 81 83 or 81 84 as the credentials say
  kNone,    // no reply
  kShort,   // the 4 bytes 00 00 00 02
};

// A jam state of the machine.
struct Condition {
  enum class Kind {
    kJam,          // 0xE0 0x81 while it stands
    kCoverOpen,    // 0xE0 0x83 while it stands
    kPanelCancel,  // 0xE0 0x82 once, then the job is cancelled
  };
  enum class Trigger {
    kPageDataReq,  // raised by the poll-th PageDataReq of page `page`
    kJamCheckReq,  // raised by the poll-th JamCheckReq since the job opened
  };
  Kind kind = Kind::kJam;
  Trigger trigger = Trigger::kPageDataReq;
  uint32_t page = 1;  // 1-based page of the job; its pages + 1: the end-of-job poll
  uint32_t poll = 1;  // 1-based
  // Milliseconds (the clock of Exchange::tick) after raising when the jam or cover clears
  // by itself; 0: only ClearCondition() clears it.
  uint32_t clearAfterMs = 3000;
};

// How pages are cut into bulk reads.
struct Cut {
  uint32_t blockSize = 4096;         // largest read of payload, 1..4096
  uint32_t rowsPerFrame = 16;        // colour and grey rows per data frame (1 or more)
  bool packHeaders = false;          // colour: headers behind the last row of a frame
  uint32_t rawFramePayload = 10000;  // raw payload bytes per data frame (1 or more)
};

// A scripted read failure inside a page.
struct ReadFailure {
  uint32_t page = 1;   // 1-based page of the job
  uint32_t block = 1;  // 1-based block of the page whose read fails
  // That many reads in a row fail; afterwards the page is queued again
  // whole, from its first block. The device object's ReadBulkIn tries an
  // empty or failed read three times, so 3 fails one ReadData call and 12
  // fail four.
  uint32_t reads = 1;
  uint32_t error = DVD_ERROR_GEN_FAILURE;
};

enum class JobEnd {
  kAuto,       // 0xC0 0x80 after a cancel, else 0x83 0x80
  kEnded,      // 0x83 0x80
  kCancelled,  // 0xC0 0x80
  kJammed,     // 0xC1 0x80
};

// A set of the sides of a job's pages, numbered in the order they come:
// side n is the job's page n (with B=DUPLEX sheet (n + 1) / 2, the front
// when n is odd, the back when it is even; else sheet n).
struct SideSet {
  enum class Kind { kNone, kAll, kFronts, kBacks, kList };
  Kind kind = Kind::kNone;
  std::vector<uint32_t> sides;  // kList: side numbers (ascending, no repeats)
  bool Has(uint32_t side, bool back) const;
};
// "" or "none", "all", "fronts", "backs", or side numbers and ranges
// ("2,4-6"). False for anything else.
bool ParseSides(const std::string& text, SideSet* sides);

// What the simulated pages show.
struct PageLook {
  enum class Style {
    // A sheet of paper a person and a test can read: a light background, a
    // millimetre ruler along the top and left edges, an arrow pointing to
    // the top, the sheet number and side in words ("sheet 3 back") and as a
    // row of boxes, and a line of printed words. Drawn in the paper's own
    // coordinates at the scan's resolution: a page of a scan area is that
    // part of the whole sheet.
    kSheet,
    // The abstract test pattern of ColourPagePixels and its kin, different
    // in every pixel and every page: for tests of framing and formats.
    kClassic,
  };
  Style style = Style::kSheet;
  SideSet blank;                               // sides that are background only (kSheet)
  SideSet noise;                               // sides with light noise over them (kSheet)
  double rotateDegrees = 0;                    // kSheet: sides drawn rotated (counterclockwise
  SideSet rotate = {SideSet::Kind::kAll, {}};  // as seen) about the paper's centre
};

// What one scan job does. Each accepted scan request takes one.
struct Job {
  uint32_t pages = 1;  // sheets in the feeder (F=AUTO, F=DP; B=DUPLEX: 2 pages each); F=TABLE: 1
  uint32_t firstPage = 1;  // pattern number of the job's first page
  uint32_t width = 0;      // page size in pixels; 0, 0: from R= and X=
  uint32_t height = 0;
  uint8_t ackStatus = 0x80;  // status byte of the acknowledgement
  bool ackSilent = false;    // no acknowledgement at all (reads time out)
  uint32_t notYet = 0;       // 0xE0 0x80 answers before each page is ready
  std::vector<Condition> conditions;
  // Pages (1-based) sent broken; a page listed k times is broken at its
  // first k deliveries.
  std::vector<uint32_t> brokenPages;
  std::vector<ReadFailure> readFailures;
  JobEnd jobEnd = JobEnd::kAuto;
  Cut cut;
  PageLook look;
};

// A scripted fault on a driver call.
struct Fault {
  enum class Call { kVendorRequest, kSetTimeout, kPipeConfiguration, kOpen, kRead, kWrite, kClose };
  enum class Action {
    kFail,     // the call fails with `error`
    kNoBytes,  // I/O control: succeeds with 0 bytes returned; read: 0 bytes
    kReply,    // vendor request: answered <code> <status> instead
    kShort,    // vendor request: `bytes` bytes returned; write: `bytes` written;
               // read: at most `bytes` delivered (the rest stays queued)
    kUnplug,   // the device is unplugged at this call (which fails)
    kTimeOut,  // vendor request, read, write: no answer; the call waits for the read
               // time-out in force and fails with DVD_ERROR_SEM_TIMEOUT, as on a silent
               // scanner, and the scanner does nothing with it (queued data stays
               // queued); an unplug meanwhile ends the wait at once
    kDelay,    // vendor request, read, write: a slow scanner; the call waits `ms`
               // milliseconds (a read's time-out still counts from the call's start),
               // then goes on as usual; an unplug, a close or a cancel meanwhile ends
               // it with that failure
  };
  Call call = Call::kVendorRequest;
  uint8_t request = 0;  // vendor request code; 0 matches every code
  uint32_t nth = 1;     // the nth matching call after AddFault is the first hit
  uint32_t count = 1;   // so many matching calls in a row are hit
  Action action = Action::kFail;
  uint32_t error = DVD_ERROR_GEN_FAILURE;
  uint8_t code = 0, status = 0;  // kReply
  uint32_t bytes = 0;            // kShort
  uint32_t ms = 0;               // kDelay

  static Fault Reply(uint8_t request, uint8_t code, uint8_t status, uint32_t count = 1,
                     uint32_t nth = 1);
  static Fault Fail(Call call, uint32_t nth = 1, uint32_t count = 1, uint8_t request = 0,
                    uint32_t error = DVD_ERROR_GEN_FAILURE);
  static Fault TimeOut(Call call, uint32_t nth = 1, uint32_t count = 1, uint8_t request = 0);
  static Fault Delay(Call call, uint32_t ms, uint32_t nth = 1, uint32_t count = 1,
                     uint8_t request = 0);
};

struct Options {
  std::vector<Interface> interfaces = {{kScannerPath, true}};
  bool noInterfaceSet = false;  // open_interface_set returns NULL
  std::vector<Pipe> pipes = {Pipe{0x81, 2}, Pipe{0x02, 2}};
  uint32_t defaultTimeoutSeconds = 30;  // read time-out before the first IOCTL_SET_TIMEOUT

  bool checkLogon = false;  // true: only these credentials are accepted
  std::string userId, password, code;
  LogonReply logonReply = LogonReply::kAnswer;
  MachineLines machine;

  Job job;  // the job script of every scan request when none is queued

  // false: page bytes are kept neither in Record() (reads of page blocks are
  // recorded without their bytes) nor in Pages() - for long runs with big
  // pages.
  bool keepData = true;
  // The wire record (Record()): false records no exchange and keeps no
  // page record (Pages()). It keeps the newest recordLimit exchanges;
  // RecordDropped() counts the older ones it let go.
  bool keepRecord = true;
  size_t recordLimit = 65536;
  // Not empty: every exchange is also written to this file, one line as the
  // call returns, whatever keepRecord says (the wire file below). Taken when
  // the simulator is made; Update() does not change it.
  std::string wireFile;
};

// ------------------------------------------------------------ records

struct Exchange {
  enum class Kind { kEnumerate, kOpen, kClose, kIoctl, kRead, kWrite, kCancel };
  Kind kind = Kind::kIoctl;
  uint32_t tick = 0;      // the clock when the call came (dvd_simulator: plat::GetTickCount)
  uint32_t endTick = 0;   // ... and when it returned (reads may wait)
  uint32_t threadId = 0;  // dvd_simulator: plat::GetCurrentThreadId
  std::string path;       // kOpen: the path; kEnumerate: the path listed
  uint32_t access = 0, share = 0;  // kOpen
  int pipe = -1;                   // kRead, kWrite, kClose, kCancel: pipe index; -1 device handle
  uint32_t ioctl = 0;              // kIoctl: the code
  uint8_t request = 0;             // IOCTL_SEND_USB_REQUEST: bRequest
  std::vector<uint8_t> out;        // host to device: I/O control input, written bytes
  std::vector<uint8_t> in;         // device to host: I/O control output, read bytes
  uint32_t size = 0;               // read buffer size, I/O control out size; kCancel: calls ended
  uint32_t timeoutSeconds = 0;     // the read time-out in force
  uint32_t got = 0;                // kRead: the bytes delivered (also when `in` is not kept)
  bool ok = false;
  uint32_t error = 0;  // when !ok
  // With Options::wireFile: the microseconds of the system's monotonic
  // clock when the call came and when it returned; otherwise 0.
  int64_t startMicros = 0, endMicros = 0;
};

// A parsed scan request.
struct ScanRequest {
  bool valid = false;
  std::string error;               // why it is malformed
  std::vector<uint8_t> bytes;      // the whole message as written
  std::vector<std::string> lines;  // the text lines as received, without line feeds
  // Values of a valid request, named by their keys.
  std::string R, S, X, M, Q, D, U, K, J, F, P, B, N, E;
  int32_t A[4] = {0, 0, 0, 0};
  uint32_t dpi = 0;  // from X
};

// One page stream that the simulator queued.
struct PageRecord {
  uint32_t job = 0;      // 1-based count of opened jobs
  uint32_t page = 0;     // 1-based page of the job
  uint32_t pattern = 0;  // pattern number
  uint32_t width = 0, height = 0;
  bool colour = false, grey = false, raw = false;
  bool broken = false;
  std::vector<std::vector<uint8_t>> blocks;  // one bulk read each
};

// ------------------------------------------------------------ simulator

class Simulator {
 public:
  explicit Simulator(Options options = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // The driver table; valid while the simulator lives.
  const DvdDriver* Driver() const;

  // Change the options at any time (under the simulator's lock: `change`
  // must not call the simulator). Job scripts already taken by an open job
  // are not affected.
  void Update(const std::function<void(Options&)>& change);
  Options GetOptions() const;
  // Job scripts for the next scan requests, in order; then Options::job.
  void QueueJob(const Job& job);
  void AddFault(const Fault& fault);

  // Raise a machine state now (reported by the next PageDataReq or
  // JamCheckReq), or clear a standing jam / open cover.
  void RaiseCondition(Condition::Kind kind, uint32_t clearAfterMs = 0);
  void ClearCondition();

  void Unplug();
  void Replug();

  std::vector<Exchange> Record() const;
  // Exchanges dropped from the front of the record (see Options::recordLimit).
  uint64_t RecordDropped() const;
  void ClearRecord();
  // The vendor requests of the record, as their codes in order.
  std::vector<uint8_t> VendorRequests() const;
  // Everything written on the bulk-out side, message by message.
  std::vector<std::vector<uint8_t>> Written() const;

  std::vector<ScanRequest> ScanRequests() const;
  // The page streams queued, oldest first; none without Options::keepRecord.
  std::vector<PageRecord> Pages() const;
  // The number of page streams queued (also without Options::keepRecord).
  size_t PageCount() const;
  bool JobOpen() const;
  // Handles open now (device and pipes).
  size_t OpenHandles() const;

  struct State;  // the implementation's

 private:
  std::unique_ptr<State> state_;
};

// ------------------------------------------------------------ pure helpers

// Pattern pixels of page `pattern`: rows top-down, no padding.
// Colour: 3 bytes per pixel in the order B, G, R (as a bitmap stores them).
std::vector<uint8_t> ColourPagePixels(uint32_t pattern, uint32_t width, uint32_t height);
// Grey: one byte per pixel.
std::vector<uint8_t> GreyPagePixels(uint32_t pattern, uint32_t width, uint32_t height);
// Mono: packed 1-bit rows, most significant bit first, 1 = black.
std::vector<uint8_t> MonoPageBits(uint32_t pattern, uint32_t width, uint32_t height);

// Paper size in pixels at dpi for a paper name of the R line (AUTO: A4;
// CUSTOM: `custom` in millimetres). False for an unknown name.
bool PaperPixels(const std::string& paper, uint32_t dpi, const int32_t custom[2], uint32_t* width,
                 uint32_t* height);
// The size in pixels of the pages a valid request scans (the pages that
// Job::width and Job::height leave to the request): the scan area of the A
// line in millimetres from the paper's top left corner (E=ON; the whole
// paper of the R line with E=OFF), cut to the paper, then each side scaled
// by the output paper of the S line over the paper (S=AUTO: the paper
// itself), at the resolution of X. `custom`: the CUSTOM paper in
// millimetres. False when the area holds nothing of the paper: the scanner
// refuses such a request.
bool RequestedPageSize(const ScanRequest& request, const int32_t custom[2], uint32_t* width,
                       uint32_t* height);

// Parse and check a scan request message (see the header comment).
ScanRequest ParseScanRequest(const uint8_t* data, size_t size);
// The scan request that settings give, built here on its own (tests compare
// the library's message with it). Values outside a table give the name "?".
std::vector<uint8_t> EncodeScanRequest(const ScanSettings& settings);

// The pixels of page `pattern` (side `pattern` of the job) drawn as `look`
// says for `request` (its resolution, scan area and duplex): rows top-down,
// no padding; colour as B, G, R, grey one byte a pixel, mono packed bits (1
// black). With PageLook::Style::kClassic the same as ColourPagePixels,
// GreyPagePixels and MonoPageBits.
enum class PixelKind { kColourBgr, kGrey, kMonoBits };
std::vector<uint8_t> PagePixels(const ScanRequest& request, const PageLook& look, uint32_t pattern,
                                uint32_t width, uint32_t height, PixelKind kind);

// The bulk reads of one page as the simulator sends them for a request.
std::vector<std::vector<uint8_t>> PageBlocks(const ScanRequest& request, uint32_t pattern,
                                             uint32_t width, uint32_t height, const Cut& cut,
                                             bool broken = false, const PageLook& look = {});

// The exact page file the library writes for page `pattern` of a job
// started with `settings` (its writer chosen from nJpegCompRate and
// nClrMode, the stream from the request the settings give), cut by `cut`,
// drawn as `look`.
std::vector<uint8_t> ExpectedPageFile(const ScanSettings& settings, uint32_t pattern,
                                      uint32_t width, uint32_t height, const Cut& cut = {},
                                      const PageLook& look = {});

// Whether K=JPEG pages carry a real JPEG (the simulator was built with
// libjpeg).
bool JpegAvailable();

}  // namespace sim
}  // namespace dvd
