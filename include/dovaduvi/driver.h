/* dovaduvi: the still-image USB driver interface.
 *
 * The library reaches the scanner only through a driver of this shape: the
 * calls of a still-image USB driver (device interface enumeration, open, the
 * three I/O controls, bulk read and write, close, last error). The platform
 * supplies a default driver: on Windows the usbscan driver, on Linux one on
 * libusb-1.0 (platform/posix/usb_driver.cpp: its device paths, time-outs and
 * error codes). Anyone can plug in another one - the built-in scanner
 * simulator, a test rig - with DoVadUviSetDriver before DoVadUviConnect.
 *
 * Every call receives the driver's context pointer first. Calls may come
 * from two library threads at once (the scan thread and the monitor thread),
 * on the same device handle; a driver serialises what it must. The library
 * makes one transfer at a time per device (IOCTL_SET_TIMEOUT, then the
 * transfer that runs under it), and a third thread may call cancel while a
 * transfer waits.
 *
 * Versions: 2 adds cancel. A table of version 1 (which ends at last_error)
 * is still accepted; the library then lets every transfer run to its end.
 */
#ifndef DOVADUVI_DRIVER_H
#define DOVADUVI_DRIVER_H

#include <stdint.h>

#include "dovaduvi/dovaduvi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DVD_DRIVER_VERSION 2

/* A driver handle; DVD_INVALID_HANDLE (all bits set) means none. */
typedef void* DvdHandle;
#define DVD_INVALID_HANDLE ((DvdHandle)(intptr_t)-1)

/* Results of enum_interface. */
#define DVD_ENUM_OK 0        /* the path was written */
#define DVD_ENUM_NO_MORE 1   /* no interface at this index or after it */
#define DVD_ENUM_MORE_DATA 2 /* the buffer is too small; *required holds the size */
#define DVD_ENUM_FAILED 3    /* this index could not be read; go on with the next */

/* I/O control codes and their records (all little-endian). */
#define DVD_IOCTL_SEND_USB_REQUEST 0x80002024u /* in: DvdIoBlockEx (24), out: reply */
#define DVD_IOCTL_GET_PIPE_CONFIGURATION                                              \
  0x80002028u                             /* in: none, out: DvdPipeConfiguration (68) \
                                           */
#define DVD_IOCTL_SET_TIMEOUT 0x8000202Cu /* in: DvdTimeouts (12), out: none */

/* Access and share flags of open (Win32 values). */
#define DVD_GENERIC_READ 0x80000000u
#define DVD_GENERIC_WRITE 0x40000000u
#define DVD_FILE_SHARE_READ 0x1u
#define DVD_FILE_SHARE_WRITE 0x2u

/* Error codes for last_error (Win32 values). The library looks at none of
 * them; it traces them. The default drivers also give others, such as 5
 * (access denied) and 32 (sharing violation). A transfer ended by cancel
 * fails with DVD_ERROR_OPERATION_ABORTED, and so does every transfer that the
 * library refuses itself while a connection ends (it then calls no driver). */
#define DVD_ERROR_FILE_NOT_FOUND 2u
#define DVD_ERROR_INVALID_HANDLE 6u
#define DVD_ERROR_GEN_FAILURE 31u
#define DVD_ERROR_INVALID_PARAMETER 87u
#define DVD_ERROR_SEM_TIMEOUT 121u
#define DVD_ERROR_OPERATION_ABORTED 995u
#define DVD_ERROR_DEVICE_NOT_CONNECTED 1167u

/* IO_BLOCK_EX in the 64-bit layout: 24 bytes. */
typedef struct DvdIoBlockEx {
  uint32_t uOffset;             /*  0: 0 */
  uint32_t uLength;             /*  4: 255 */
  uint64_t pbyData;             /*  8: address of the reply buffer */
  uint32_t uIndex;              /* 16: 0 */
  uint8_t bRequest;             /* 20: request code */
  uint8_t bmRequestType;        /* 21: 0xC0 */
  uint8_t fTransferDirectionIn; /* 22: 1 */
  uint8_t bPadding;             /* 23 */
} DvdIoBlockEx;

/* USBSCAN_PIPE_INFORMATION: 8 bytes. */
typedef struct DvdPipeInformation {
  uint16_t MaximumPacketSize;
  uint8_t EndpointAddress; /* bit 7 set: IN */
  uint8_t Interval;
  uint32_t PipeType; /* 0 control, 1 isochronous, 2 bulk, 3 interrupt */
} DvdPipeInformation;

/* USBSCAN_PIPE_CONFIGURATION: 68 bytes. */
typedef struct DvdPipeConfiguration {
  uint32_t NumberOfPipes;
  DvdPipeInformation PipeInfo[8];
} DvdPipeConfiguration;

/* USBSCAN_TIMEOUT: 12 bytes, seconds. */
typedef struct DvdTimeouts {
  uint32_t TimeoutRead;
  uint32_t TimeoutWrite;
  uint32_t TimeoutEvent;
} DvdTimeouts;

typedef struct DvdDriver {
  uint32_t version; /* DVD_DRIVER_VERSION */
  void* context;

  /* Take a snapshot of the present still-image device interfaces. Return an
   * opaque set, or NULL when none can be had. */
  void* (*open_interface_set)(void* context);
  /* Write the device path of the index-th interface of the set, with its
   * terminator, into path (size bytes). Return DVD_ENUM_OK,
   * DVD_ENUM_NO_MORE, DVD_ENUM_MORE_DATA (with *required set to the size
   * needed, terminator included) or DVD_ENUM_FAILED. The library first asks
   * with path NULL and size 0 for the size (DVD_ENUM_MORE_DATA), then again
   * with a buffer of *required bytes; a path may be of any length. */
  int (*enum_interface)(void* context, void* set, uint32_t index, char* path, uint32_t size,
                        uint32_t* required);
  /* Release a set. */
  void (*close_interface_set)(void* context, void* set);

  /* Open a device path, or a pipe path "<device path>\<pipe index>", with
   * the access and share flags above. Return the handle, or
   * DVD_INVALID_HANDLE (last_error tells why). */
  DvdHandle (*open)(void* context, const char* path, uint32_t access, uint32_t share);
  /* One I/O control on a device handle. Return 1 with *returned the count of
   * bytes written into out, or 0 (last_error tells why). */
  int (*ioctl)(void* context, DvdHandle handle, uint32_t code, const void* in, uint32_t in_size,
               void* out, uint32_t out_size, uint32_t* returned);
  /* One read on a bulk-in pipe handle (or the device handle in its stead).
   * It blocks at most for the read time-out last set on the device (0: no
   * time-out), then fails with DVD_ERROR_SEM_TIMEOUT. Return 1 with *got
   * bytes (0 allowed), or 0 with *got 0. */
  int (*read)(void* context, DvdHandle handle, void* buffer, uint32_t size, uint32_t* got);
  /* One write on a bulk-out pipe handle (or the device handle in its
   * stead). Return 1 with *written bytes, or 0. */
  int (*write)(void* context, DvdHandle handle, const void* data, uint32_t size, uint32_t* written);
  /* Close a handle. Return 1, or 0 when it is not open. */
  int (*close)(void* context, DvdHandle handle);
  /* The error code of the calling thread's last failed call. */
  uint32_t (*last_error)(void* context);

  /* Version 2, optional (NULL: the library waits for every transfer to end
   * by itself). Called from any thread: make every transfer now waiting on
   * handle (a read, a write or an I/O control) fail at once with
   * DVD_ERROR_OPERATION_ABORTED. Transfers that come later are not
   * affected. Return 1, or 0 when the handle is not open. */
  int (*cancel)(void* context, DvdHandle handle);
} DvdDriver;

/* Install a driver process-wide, for the connections made after this call;
 * NULL restores the platform's default driver. Each connection copies the
 * table when it starts and keeps that copy to its end: the table must stay
 * valid while it is installed, its context while a connection made with it
 * lasts. Return 0, or -1 (the installed driver unchanged) when the table's
 * version is unknown or a member other than cancel is missing. */
DOVADUVI_API int32_t DoVadUviSetDriver(const DvdDriver* driver);

/* The platform's default driver. */
DOVADUVI_API const DvdDriver* DoVadUviDefaultDriver(void);

/* Capture the device link of the connections made after this call to the
 * pcapng file `file` (Wireshark and tshark read it as USB; the replay driver,
 * dovaduvi/replay.h, answers from it). The first connection of a process
 * makes the file anew, later ones append a section each. "" turns capture
 * off; NULL gives the choice back to the environment variable
 * DOVADUVI_CAPTURE and, after it, the registry value CaptureFile (a string
 * beside DebugMode). Return 0. */
DOVADUVI_API int32_t DoVadUviSetCapture(const char* file);

#ifdef __cplusplus
}
#endif

#endif
