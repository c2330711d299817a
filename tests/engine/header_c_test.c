/* The public headers compile as C, and the records have the layout the
 * library relies on, seen from a C caller. */
#include <stddef.h>

#include "dovaduvi/dovaduvi.h"
#include "dovaduvi/driver.h"
#include "dovaduvi/window.h"

/* Nearly all the checking here is done while compiling: static assertions pin record sizes and
   field offsets, and typed function pointers pin the signatures, so a mismatch stops the build
   rather than failing at run time. The macro stringizes its arguments, so a moved field is
   reported as, for example, "MachineInfo.UserId". */
#define AT(type, field, offset) _Static_assert(offsetof(type, field) == (offset), #type "." #field)

/* The size check also catches growth after the last checked field, which offsets alone would miss. */
_Static_assert(sizeof(MachineInfo) == 660, "MachineInfo size");
AT(MachineInfo, Dp, 0);
AT(MachineInfo, JpegRes, 4);
AT(MachineInfo, RgbRes, 8);
AT(MachineInfo, ExtMem, 12);
AT(MachineInfo, CustomSize, 16);
AT(MachineInfo, ScanArea, 24);
AT(MachineInfo, UserId, 40);
/* An odd offset works only for byte-aligned fields; UserId spans 553 - 40 = 513 bytes. */
AT(MachineInfo, Password, 553);
AT(MachineInfo, Code, 618);
AT(MachineInfo, FolderName, 627);

_Static_assert(sizeof(ScanSettings) == 80, "ScanSettings size");
AT(ScanSettings, nFileFormat, 0);
AT(ScanSettings, nImgSize, 4);
AT(ScanSettings, nImgPos, 8);
AT(ScanSettings, nResizeImg, 12);
AT(ScanSettings, nRez, 16);
AT(ScanSettings, nClrMode, 20);
AT(ScanSettings, nImgType, 24);
AT(ScanSettings, nBright, 28);
AT(ScanSettings, nAutoBright, 32);
AT(ScanSettings, nContrast, 36);
AT(ScanSettings, nTxtOrient, 40);
AT(ScanSettings, nJpegCompRate, 44);
AT(ScanSettings, nScanModed, 48);
AT(ScanSettings, nInvert, 52);
/* offsetof accepts a nested member, so the rectangle's own field order is pinned too. */
AT(ScanSettings, rctScanArea.left, 56);
AT(ScanSettings, rctScanArea.top, 60);
AT(ScanSettings, rctScanArea.right, 64);
AT(ScanSettings, rctScanArea.bottom, 68);
AT(ScanSettings, nDuplexMode, 72);
AT(ScanSettings, nDuplexEdge, 76);

/* Only total sizes are pinned for these; reordering equal-sized fields would pass. */
_Static_assert(sizeof(DvdIoBlockEx) == 24, "IO_BLOCK_EX size");
_Static_assert(sizeof(DvdPipeConfiguration) == 68, "pipe configuration size");
_Static_assert(sizeof(DvdTimeouts) == 12, "time-out record size");

/* The exports have C linkage and these exact types. */
static int32_t (*const exports[])(void) = {DoVadUviDisConnect,     DoVadUviCancel,
                                           DoVadUviNextPageReq,    DoVadUviStartAfterJam,
                                           DoVadUviCancelAfterJam, DoVadUviLogon};

int main(void) {
  /* No export is called, so no connection is needed. */
  int32_t (*connect)(void*, MachineInfo*) = DoVadUviConnect;
  int32_t (*start)(ScanSettings*, int32_t) = DoVadUviStart;
  int32_t (*info)(MachineInfo*) = GetMachineInfo;
  (void)connect;
  (void)start;
  (void)info;
  (void)exports;
  return 0;
}
