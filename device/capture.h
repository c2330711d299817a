// The capture of the device link: a driver table between the device object
// and the driver below it (libusb, usbscan, the simulator, any other) that
// passes every call on and writes each transfer to a pcapng file that
// Wireshark and tshark decode as USB (LINKTYPE_USB_LINUX_MMAPPED).
//
// The file, one section per connection:
//   * a Section Header Block (shb_userappl "dovaduvi");
//   * one Interface Description Block, written before the first transfer:
//     link type 220, if_name the device path the library opened,
//     if_description "dovaduvi scanner link", if_tsresol microseconds, and a
//     comment "pipes=<hex>" holding the 68-byte pipe configuration record as
//     the driver gave it (the replay answers IOCTL_GET_PIPE_CONFIGURATION
//     from it);
//   * per transfer an Enhanced Packet Block for its submission ('S') and one
//     for its completion ('C'), both with the same URB id, in the 64-byte
//     usbmon header of the Linux mmapped link type:
//       vendor request   control, endpoint 0x80, the setup bmRequestType,
//                        bRequest, wValue (uOffset), wIndex (uIndex),
//                        wLength (uLength); the reply on the completion
//       bulk write       bulk, the pipe's OUT endpoint, the bytes on the
//                        submission; the count written on the completion
//       bulk read        bulk, the pipe's IN endpoint (0x81-style), the
//                        buffer size on the submission; the bytes on the
//                        completion
//     The completion's status is 0 when the driver call succeeded, and a
//     negative errno otherwise (121 time-out -110, 995 aborted -2, 1167 not
//     connected -19, 31 -71, any other -5).
//   * packet comments that the replay reads:
//       submission  "timeout=<s> s": the seconds of the last IOCTL_SET_TIMEOUT
//                   sent on the device before this transfer
//       completion  "ok=<0|1> lasterror=<code>": the driver's result and
//                   its error code (lasterror only when the call failed or
//                   an I/O control returned no bytes)
// Time stamps: the local time at which the section began, advanced by the
// platform's monotonic clock (plat::PauseClock), in microseconds.
//
// Masked before anything is written: the value of the logon message's
// password line (H=) is written as '*' (0x2A) bytes, as many as it has.
//
// The file is written as it goes through a buffer of at most 64 KiB, flushed
// whenever a page ends (PageDataOK, PageDataRetryReq, JobEndReq) and at the
// disconnect, and closed when the device object ends, at the library's
// unload and at the process's exit. A file that cannot be made or written
// leaves the scan alone: one warning trace, and the capture stops.
#pragma once

#include <cstdint>
#include <string>

#include "dovaduvi/driver.h"

namespace dvd {

class Capture;

// The file that a connection made now captures to, "" for none: the one set
// with DoVadUviSetCapture; else the environment variable DOVADUVI_CAPTURE;
// else the string value CaptureFile beside DebugMode in the registry
// ("System\CurrentControlSet\Services\DOVADUVI\Parameters").
std::string CaptureFileName();

// A capture of `inner` into `path`, or null when path is empty. The first
// capture of a path in a process makes the file anew; later ones append a
// section of their own.
Capture* StartCapture(const DvdDriver& inner, const std::string& path);
// The table that records and passes on; valid until EndCapture.
const DvdDriver* CaptureTable(Capture* capture);
// Writes what is left, closes the file and frees the capture. Null: nothing.
void EndCapture(Capture* capture);
// Flush and close every capture still open (the unload step, the process's
// exit). The tables stay usable; they pass calls on without recording.
void CloseAllCaptures();

}  // namespace dvd
