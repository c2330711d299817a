/* A caller outside the dovaduvi tree that scans from the installed scanner
 * simulator (libdovaduvi-sim) through the installed library: two small
 * colour pages from the feeder, with the messages a caller gets, and the
 * page files checked. Pages go to $TMPDIR/simscan (the folder is made
 * here). Exit 0 when everything came as it should. */
#include <dovaduvi/dovaduvi.h>
#include <dovaduvi/simulator.h>
#include <dovaduvi/window.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define CHECK(cond)                                     \
  do {                                                  \
    if (!(cond)) {                                      \
      fprintf(stderr, "sim_scan: failed: %s\n", #cond); \
      return 1;                                         \
    }                                                   \
  } while (0)

enum { kWidth = 64, kHeight = 32, kPages = 2 };

/* The next message within 60 s; 0 when none came. */
static int Next(void* window, DvdMessage* m) { return DvdWindowGetMessage(window, 60000, m) == 1; }

int main(void) {
  DvdSimulatorOptions o;
  DvdSimulator* sim;
  MachineInfo info = {0};
  ScanSettings s = {0};
  DvdMessage m;
  void* window;
  char folder[512];
  const char* tmp = getenv("TMPDIR");
  int pages = 0, started = 0, ended = 0;
  const long bmpSize = 54 + ((3 * kWidth + 3) / 4 * 4) * kHeight;

  CHECK(tmp != NULL && tmp[0] == '/');
  snprintf(folder, sizeof folder, "%s/simscan", tmp);
  mkdir(folder, 0700);

  /* Options are checked: a wrong size or no sheet makes no simulator. */
  DvdSimulatorInitOptions(&o);
  o.pages = 0;
  CHECK(DvdSimulatorCreate(&o) == NULL);
  DvdSimulatorInitOptions(&o);
  o.size = 4;
  CHECK(DvdSimulatorCreate(&o) == NULL);

  DvdSimulatorInitOptions(&o);
  o.pages = kPages;
  o.width = kWidth;
  o.height = kHeight;
  sim = DvdSimulatorCreate(&o);
  CHECK(sim != NULL);
  CHECK(DvdSimulatorDriver(sim) != NULL && DvdSimulatorDriver(sim)->version == DVD_DRIVER_VERSION);
  CHECK(DoVadUviSetDriver(DvdSimulatorDriver(sim)) == 0);

  window = DvdWindowCreate();
  CHECK(window != NULL);
  strcpy(info.FolderName, "simscan");
  CHECK(DoVadUviConnect(window, &info) == 0);
  CHECK(DoVadUviLogon() == 0);
  CHECK(info.JpegRes == 300 && info.RgbRes == 600); /* the simulator's machine information */

  do {
    CHECK(Next(window, &m));
  } while (!(m.message == VXSCN_SCAN_STATUS && m.wParam == SCN_STATUS_READY));

  s.nFileFormat = 2;
  s.nImgSize = 4;
  s.nResizeImg = 4;
  s.nImgPos = 1;
  s.nRez = 200;
  s.nClrMode = 3;
  s.nImgType = 3;
  s.nScanModed = 1;
  CHECK(DoVadUviStart(&s, 0) == 1);
  for (;;) {
    CHECK(Next(window, &m));
    if (m.message == VXSCN_SCAN_STATUS && m.wParam == SCN_STATUS_STARTED) started = 1;
    if (m.message == VXSCN_SCAN_STATUS && m.wParam == SCN_STATUS_JOB_END) ended = 1;
    if (m.message != VXSCN_SCANFILE_NUM) continue;
    if (m.wParam == 0) break;
    {
      char name[600];
      struct stat st;
      snprintf(name, sizeof name, "%s/%d", folder, (int)(int32_t)m.wParam);
      CHECK(stat(name, &st) == 0);
      CHECK(st.st_size == bmpSize);
      remove(name);
    }
    ++pages;
    CHECK(DoVadUviNextPageReq() == 0);
  }
  CHECK(started);
  CHECK(pages == kPages);
  CHECK(DvdSimulatorPagesSent(sim) == kPages);
  /* The job's end is told once its last page has been asked for. */
  while (!ended) {
    CHECK(Next(window, &m));
    if (m.message == VXSCN_SCAN_STATUS && m.wParam == SCN_STATUS_JOB_END) ended = 1;
  }

  CHECK(DoVadUviDisConnect() == 0);
  CHECK(DvdWindowDestroy(window) == 0);
  CHECK(DoVadUviSetDriver(NULL) == 0);
  DvdSimulatorDestroy(sim);
  rmdir(folder);
  printf("sim_scan: ok, %d pages\n", pages);
  return 0;
}
