/* dovaduvi: scanner transport library.
 *
 * The caller connects with its window, its logon credentials and a page
 * folder name, starts scans and previews with a ScanSettings record, asks for
 * each next page and disconnects. The library reports by posting window
 * messages to the caller's window (VXSCN_* below). On Linux the window is a
 * dovaduvi window object (dovaduvi/window.h).
 */
#ifndef DOVADUVI_DOVADUVI_H
#define DOVADUVI_DOVADUVI_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(DOVADUVI_BUILDING)
#define DOVADUVI_API
#else
#define DOVADUVI_API __declspec(dllimport)
#endif
#else
#define DOVADUVI_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------ records */

/* Machine information: 660 bytes. The texts are input to DoVadUviConnect;
 * the library's copy, which DoVadUviConnect and GetMachineInfo hand back,
 * carries empty texts. */
typedef struct MachineInfo {
  int32_t Dp;            /*   0: 1 when the machine can scan both sides (T=ON) */
  int32_t JpegRes;       /*   4: E: 0, 200, 300, 400 or 600 */
  int32_t RgbRes;        /*   8: G: same values */
  int32_t ExtMem;        /*  12: M */
  int32_t CustomSize[2]; /*  16: C */
  int32_t ScanArea[4];   /*  24: F */
  char UserId[513];      /*  40 */
  char Password[65];     /* 553 */
  char Code[9];          /* 618 */
  char FolderName[33];   /* 627: page folder under the temporary path; empty: "VX_TWAIN" */
} MachineInfo;

typedef struct DvdRect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
} DvdRect;

/* Scan settings: 80 bytes, twenty 32-bit integers. */
typedef struct ScanSettings {
  int32_t nFileFormat;   /*  0: 0 TIFF, 1 JPEG, 2 RGB */
  int32_t nImgSize;      /*  4: paper size code */
  int32_t nImgPos;       /*  8: 1 auto, 2 document feeder, 3 flatbed */
  int32_t nResizeImg;    /* 12: output paper size code */
  int32_t nRez;          /* 16: dots per inch: 90, 200, 300, 400, 600 */
  int32_t nClrMode;      /* 20: 1 mono, 2 grey, 3 colour */
  int32_t nImgType;      /* 24: 1 text, 2 photo, 3 text+photo, 4 OCR */
  int32_t nBright;       /* 28: density -3 .. 3 */
  int32_t nAutoBright;   /* 32: 0 off, 1 on */
  int32_t nContrast;     /* 36: logged only */
  int32_t nTxtOrient;    /* 40: logged only */
  int32_t nJpegCompRate; /* 44: compression code; 0 gives bitmap page files in grey and colour */
  int32_t nScanModed;    /* 48: 1 continuous, 2 step */
  int32_t nInvert;       /* 52: logged only */
  DvdRect rctScanArea;   /* 56 */
  int32_t nDuplexMode;   /* 72: 0 simplex, 1 duplex */
  int32_t nDuplexEdge;   /* 76: duplex edge code */
} ScanSettings;

/* ------------------------------------------------------------ messages */

#define VXSCN_SCAN_STATUS 2252     /* wParam status code, lParam PageCount */
#define VXSCN_SCANFILE_NUM 2253    /* wParam page file id or 0, lParam last + 2 * DpScan */
#define VXSCN_PREVIEWFILE_NUM 2254 /* wParam page file id or 0, lParam 2 * DpScan + 1 */

#define SCN_STATUS_SCANNING 1
#define SCN_STATUS_JAM 2
#define SCN_STATUS_STARTED 7
#define SCN_STATUS_JOB_END 8
#define SCN_STATUS_CANCELED 9
#define SCN_STATUS_SCAN_REFUSED 11
#define SCN_STATUS_ERROR 13
#define SCN_STATUS_CONNECT_FAILED 14
#define SCN_STATUS_READY 15
#define SCN_STATUS_CONNECTING 16
#define SCN_STATUS_DISK_LOW 21
#define SCN_STATUS_COVER_OPEN 26
#define SCN_STATUS_RETRY_LIMIT 100

/* Results of DoVadUviConnect besides 0 and -1. */
#define DOVADUVI_CONNECT_TIMEOUT (-11)
/* DoVadUviConnect: the named events belong to another process's connection */
#define DOVADUVI_CONNECT_IN_USE (-12)
#define DOVADUVI_THREAD_EXIT_CODE 17185 /* the scan thread's exit code */

/* ------------------------------------------------------------ exports */

/* 1 */ DOVADUVI_API int32_t DoVadUviConnect(void* window, MachineInfo* info);
/* 2 */ DOVADUVI_API int32_t DoVadUviStart(ScanSettings* settings, int32_t preview);
/* 3 */ DOVADUVI_API int32_t DoVadUviDisConnect(void);
/* 4 */ DOVADUVI_API int32_t DoVadUviCancel(void);
/* 5 */ DOVADUVI_API int32_t DoVadUviNextPageReq(void);
/* 6 */ DOVADUVI_API int32_t GetMachineInfo(MachineInfo* info);
/* 7 */ DOVADUVI_API int32_t DoVadUviStartAfterJam(void);
/* 8 */ DOVADUVI_API int32_t DoVadUviCancelAfterJam(void);
/* 9 */ DOVADUVI_API int32_t DoVadUviLogon(void);

#ifdef __cplusplus
}
#endif

#endif
