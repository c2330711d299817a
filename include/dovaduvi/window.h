/* dovaduvi: the caller's window on systems without window messages.
 *
 * The library reports to its caller by posting messages to a window. On
 * Linux a caller creates a dovaduvi window, passes it to DoVadUviConnect as
 * the window handle, and takes the posted messages off its queue. A post to a
 * handle that is not a live window is dropped. On Windows, pass a real HWND
 * instead (these functions are not part of the Windows library).
 */
#ifndef DOVADUVI_WINDOW_H
#define DOVADUVI_WINDOW_H

#include <stdint.h>

#include "dovaduvi/dovaduvi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DvdMessage {
  uint32_t message; /* VXSCN_SCAN_STATUS, VXSCN_SCANFILE_NUM, VXSCN_PREVIEWFILE_NUM */
  uint64_t wParam;
  int64_t lParam;
} DvdMessage;

/* Create a window with an empty message queue. Return its handle, or NULL. */
DOVADUVI_API void* DvdWindowCreate(void);
/* Take the oldest posted message off the window's queue, waiting at most
 * timeout_ms for one (0 only looks; 0xFFFFFFFF waits without limit). Return
 * 1 with *msg filled (msg may be NULL to drop the message), 0 when the time
 * ran out, -1 for a handle that is not a live window (also when it is
 * destroyed during the wait). Messages come in the order they were posted.
 * Any thread may post while another one waits here. */
DOVADUVI_API int32_t DvdWindowGetMessage(void* window, uint32_t timeout_ms, DvdMessage* msg);
/* Destroy a window: queued messages are dropped, later posts are dropped,
 * waiters return -1. Return 0, or -1 for a handle that is not a live
 * window. */
DOVADUVI_API int32_t DvdWindowDestroy(void* window);

#ifdef __cplusplus
}
#endif

#endif
