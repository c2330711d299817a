/* The replay driver for callers of dovaduvi (in libdovaduvi-sim, beside the
 * simulator): a still-image driver table (driver.h) that answers the library
 * from a capture of the device link (DoVadUviSetCapture, DOVADUVI_CAPTURE),
 * so that a session recorded with a real scanner runs again without it.
 *
 *   DvdReplay* replay = DvdReplayOpen("session.pcapng", error, sizeof error);
 *   DoVadUviSetDriver(DvdReplayDriver(replay));
 *   ... DoVadUviConnect, DoVadUviStart, ..., DoVadUviDisConnect ...
 *   if (DvdReplayFailed(replay)) fputs(DvdReplayReport(replay), stderr);
 *   DoVadUviSetDriver(NULL);
 *   DvdReplayClose(replay);
 *
 * Each transfer the library makes is matched against the next one recorded
 * and answered with the recorded completion (its bytes, its result and its
 * error code), at once. What must match:
 *
 *   transfer        must match                        may differ
 *   vendor request  the 8 setup bytes (bmRequestType,  the time-out, the
 *                   bRequest, wValue, wIndex, wLength) time, the reply
 *                                                      buffer's address
 *   bulk write      the endpoint, the length and       the time-out; the
 *                   every byte                         logon's password
 *                                                      value (masked in the
 *                                                      capture: only its
 *                                                      length must match)
 *   bulk read       the endpoint and the buffer size   the time-out
 *   IOCTL_SET_TIMEOUT, IOCTL_GET_PIPE_CONFIGURATION, open, close, cancel:
 *                   not matched; the pipe configuration comes from the
 *                   capture's interface block
 *
 * The monitor thread's requests, JamCheckReq (0xE0) and CancelReq (0xC0),
 * come on a timer, so where they fall between the scan thread's transfers
 * is a matter of timing. They are matched apart from the others, each kind
 * in its recorded order: a jam check is answered by the next recorded one
 * that lies before the scan thread's next transfer (those the scan thread
 * has gone past unasked are dropped; with none left, the last answer is
 * given again, and before any, "no jam", 00 00 00 00 E0 80); a cancel by
 * the next recorded cancel.
 *
 * On the first mismatch the transfer fails (error 31, DVD_ERROR_GEN_FAILURE)
 * and so does every transfer after it; DvdReplayReport then tells the
 * exchange that differs: its packet numbers in the capture (as Wireshark
 * numbers them), both sides in hex, the first byte that differs, and the
 * trace line of the library's request ("CDoVadUviCom::ScanReq").
 *
 * A capture of several connections (sections) is replayed connection by
 * connection: a device open after the current section's transfers have all
 * been answered starts the next section. */
#ifndef DOVADUVI_REPLAY_H
#define DOVADUVI_REPLAY_H

#include <stddef.h>
#include <stdint.h>

#include "dovaduvi/driver.h"
#include "dovaduvi/simulator.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DvdReplay DvdReplay;

/* Read a capture. NULL when it cannot be read or holds no USB transfer of
 * the Linux mmapped link type; the reason then goes to error (size bytes,
 * may be NULL). */
DVD_SIMULATOR_API DvdReplay* DvdReplayOpen(const char* file, char* error, size_t size);

/* Its driver table, for DoVadUviSetDriver; valid until DvdReplayClose. */
DVD_SIMULATOR_API const DvdDriver* DvdReplayDriver(const DvdReplay* replay);

/* 1 after a transfer did not match the capture, else 0. */
DVD_SIMULATOR_API int DvdReplayFailed(const DvdReplay* replay);

/* The report of the first mismatch, "" while there is none. Valid until
 * DvdReplayClose. */
DVD_SIMULATOR_API const char* DvdReplayReport(const DvdReplay* replay);

/* The recorded transfers of the scan thread (all but jam checks and
 * cancels) not yet answered, over all sections. */
DVD_SIMULATOR_API uint32_t DvdReplayRemaining(const DvdReplay* replay);

/* Ends it; only when no connection uses it. NULL does nothing. */
DVD_SIMULATOR_API void DvdReplayClose(DvdReplay* replay);

#ifdef __cplusplus
}
#endif

#endif
