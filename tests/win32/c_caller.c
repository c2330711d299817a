/* A Windows C caller that links dovaduvi.dll through its import library and
 * the public headers, as a TWAIN data source written in C would. It makes
 * the calls that need no scanner and exits 0 when each gave its result. */
#include <stdio.h>
#include <string.h>

#include "dovaduvi/dovaduvi.h"
#include "dovaduvi/driver.h"

int main(void) {
  MachineInfo info;
  int failures = 0;
  const DvdDriver* driver;

  memset(&info, 0x5A, sizeof info);
  if (sizeof(MachineInfo) != 660 || sizeof(ScanSettings) != 80) {
    printf("record sizes %u and %u\n", (unsigned)sizeof(MachineInfo),
           (unsigned)sizeof(ScanSettings));
    ++failures;
  }
  if (DoVadUviLogon() != -1) {
    printf("DoVadUviLogon before a connection did not give -1\n");
    ++failures;
  }
  if (GetMachineInfo(&info) != -1 || info.Dp != 0x5A5A5A5A) {
    printf("GetMachineInfo before a connection did not give -1 and leave the record\n");
    ++failures;
  }
  driver = DoVadUviDefaultDriver();
  if (driver == NULL || driver->version != DVD_DRIVER_VERSION) {
    printf("no default driver\n");
    ++failures;
  }
  if (DoVadUviSetDriver(NULL) != 0) {
    printf("DoVadUviSetDriver(NULL) did not give 0\n");
    ++failures;
  }
  printf("c caller: %s\n", failures == 0 ? "ok" : "FAILED");
  return failures == 0 ? 0 : 1;
}
