/*
 * Passes the server's readiness and its ending to sd_notify, or does nothing when built without
 * DOVADUVI_ESCLD_SYSTEMD.
 */
#include "escld/notify.h"

#if defined(DOVADUVI_ESCLD_SYSTEMD)
#include <systemd/sd-daemon.h>
#endif

namespace dvdescl {

#if defined(DOVADUVI_ESCLD_SYSTEMD)
void NotifyReady() { sd_notify(0, "READY=1"); }
void NotifyStopping() { sd_notify(0, "STOPPING=1"); }
#else
void NotifyReady() {}
void NotifyStopping() {}
#endif

}  // namespace dvdescl
