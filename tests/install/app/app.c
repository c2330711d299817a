/* A program outside the dovaduvi tree, built against an installed copy of
 * the library: through find_package(dovaduvi) and through pkg-config. It
 * uses what a caller uses - the records, the exports, the window API and the
 * driver interface - without a scanner attached. */
#include <dovaduvi/dovaduvi.h>
#include <dovaduvi/driver.h>
#include <dovaduvi/window.h>
#include <stddef.h>
#include <stdio.h>

#define CHECK(cond)                                \
  do {                                             \
    if (!(cond)) {                                 \
      fprintf(stderr, "app: failed: %s\n", #cond); \
      return 1;                                    \
    }                                              \
  } while (0)

int main(void) {
  MachineInfo info = {0};
  DvdMessage msg;
  const DvdDriver* driver;
  void* window;

  CHECK(sizeof(MachineInfo) == 660);
  CHECK(sizeof(ScanSettings) == 80);
  CHECK(offsetof(MachineInfo, FolderName) == 627);
  CHECK(offsetof(ScanSettings, nDuplexEdge) == 76);

  /* Before any connection there is no device object. */
  CHECK(DoVadUviLogon() == -1);
  CHECK(GetMachineInfo(&info) == -1);
  CHECK(GetMachineInfo(NULL) == -1);

  driver = DoVadUviDefaultDriver();
  CHECK(driver != NULL && driver->version == DVD_DRIVER_VERSION);
  CHECK(DoVadUviSetDriver(driver) == 0);
  CHECK(DoVadUviSetDriver(NULL) == 0);

  window = DvdWindowCreate();
  CHECK(window != NULL);
  CHECK(DvdWindowGetMessage(window, 0, &msg) == 0);
  CHECK(DvdWindowDestroy(window) == 0);
  CHECK(DvdWindowGetMessage(window, 0, &msg) == -1);

  printf("app: ok\n");
  return 0;
}
