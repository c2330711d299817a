// The server's word to systemd for Type=notify (sd_notify): READY=1 once
// every socket listens, STOPPING=1 when it begins to end. Nothing happens
// outside systemd (no $NOTIFY_SOCKET) or in a build without libsystemd.
#pragma once

namespace dvdescl {

void NotifyReady();
void NotifyStopping();

}  // namespace dvdescl
