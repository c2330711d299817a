/* The scanner simulator for callers of dovaduvi (libdovaduvi-sim): a
 * scripted scanner unit behind a still-image driver table (driver.h). A
 * program installs it with DoVadUviSetDriver before DoVadUviConnect and then
 * uses the library as with a real scanner: it connects, scans, gets its
 * pages and messages, and disconnects.
 *
 *   DvdSimulatorOptions o;
 *   DvdSimulatorInitOptions(&o);
 *   o.pages = 3;                              three sheets in the feeder
 *   DvdSimulator* sim = DvdSimulatorCreate(&o);
 *   DoVadUviSetDriver(DvdSimulatorDriver(sim));
 *   ... DoVadUviConnect, DoVadUviStart, ..., DoVadUviDisConnect ...
 *   DoVadUviSetDriver(NULL);
 *   DvdSimulatorDestroy(sim);
 *
 * The simulated pages follow the scan request: paper, resolution, colour,
 * file format and compression. Each page is drawn as a sheet of paper a
 * person and a program can read: a light background; a millimetre ruler
 * along the top and left edges (baselines 12 mm in, a tick at every mark,
 * reaching the edge at every 10 mm); an arrow pointing to the top; the sheet
 * and side in words ("sheet 3 front", "sheet 3 back") and as 17 boxes (the
 * sheet number's 16 bits, then one filled on a back); and a line of printed
 * words in DejaVu Sans (left out where the library was built without
 * FreeType or the font is not installed). It is drawn in the paper's own
 * millimetres at the scan's resolution, so the page of a scan area is that
 * part of the whole sheet: an area from 10 mm, 10 mm starts at the ruler's
 * 10 mm marks. Sides are numbered in the order the pages come: with a duplex
 * scan side 2k - 1 is the front and side 2k the back of sheet k. Build: pkg-config --cflags --libs
 * dovaduvi-sim, or find_package(dovaduvi COMPONENTS simulator) and the
 * target dovaduvi::simulator. The simulator keeps no copy of the library:
 * it uses nothing but the driver interface.
 *
 * With the environment variable DOVADUVI_SIM_WIRE naming a file when it is
 * created, the simulator writes every call of its driver table to that file
 * (made anew), one text line as the call returns: its start and end in
 * microseconds of the system's monotonic clock, the calling thread, the
 * call, its outcome, sizes, the I/O control and vendor request codes and
 * the first bytes of what it carried. The file's first lines, starting with
 * "#", name the columns and give the monotonic clock and the wall clock
 * read at one moment. A file that cannot be made is left out. */
#ifndef DOVADUVI_SIMULATOR_H
#define DOVADUVI_SIMULATOR_H

#include <stdint.h>

#include "dovaduvi/driver.h"

#if defined(_WIN32)
#define DVD_SIMULATOR_API
#else
#define DVD_SIMULATOR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DvdSimulator DvdSimulator;

/* What the simulated scanner does. DvdSimulatorInitOptions fills in the
 * defaults (given after each field); change what you need. */
typedef struct DvdSimulatorOptions {
  uint32_t size;          /* sizeof(DvdSimulatorOptions); set by DvdSimulatorInitOptions */
  uint32_t pages;         /* 1: sheets in the feeder (the flatbed scans one) */
  uint32_t width;         /* 0, 0: the page is the requested paper at the */
  uint32_t height;        /*   requested resolution; else this size in pixels */
  uint32_t scanSeconds;   /* 0: each page takes about so many seconds to come */
  uint32_t jamAt;         /* 0: none; N: a paper jam at page N */
  uint32_t coverOpenAt;   /* 0: none; N: the cover is opened at page N */
  uint32_t panelCancelAt; /* 0: none; N: the job is cancelled on the panel at page N */
  uint32_t clearAfterMs;  /* 3000: a jam or an open cover clears by itself after so long */
  int32_t refuse;         /* 0; nonzero: every scan request is refused */
  int32_t noDevice;       /* 0; nonzero: no scanner is found */
  int32_t noAnswer;       /* 0; nonzero: the scanner never answers a connection request */
  /* Fields added later; a record of an older, shorter size leaves them at
   * their defaults. A list of sides (SIDES below) is NULL or "none", "all",
   * "fronts", "backs" or side numbers and ranges, "2,4-6"; it is copied by
   * DvdSimulatorCreate. */
  uint32_t pattern;           /* DVD_SIM_SHEETS: the readable sheets above;
                                 DVD_SIM_CLASSIC: an abstract pattern that differs
                                 in every pixel and every page */
  const char* blankSides;     /* NULL: SIDES that show nothing but the background */
  const char* noiseSides;     /* NULL: SIDES with light noise over them */
  int32_t rotateMilliDegrees; /* 0: SIDES are drawn turned counterclockwise (as
                                 seen) about the paper's centre by so many
                                 thousandths of a degree, -45000 to 45000 */
  const char* rotateSides;    /* NULL: the turned SIDES (NULL: every side) */
  int32_t emptyFeeder;        /* 0; nonzero: the feeder holds no sheet, and a job
                                 from it ends with no page (the flatbed still
                                 scans its one) */
} DvdSimulatorOptions;

#define DVD_SIM_SHEETS 0u
#define DVD_SIM_CLASSIC 1u

/* The defaults, and options->size. */
DVD_SIMULATOR_API void DvdSimulatorInitOptions(DvdSimulatorOptions* options);

/* A new simulated scanner; NULL options: the defaults. NULL when the
 * options' size is not that of a DvdSimulatorOptions of this or an earlier
 * version, or a value is out of range (pages 0 or above 100000, a page side
 * above 65535, an unknown pattern, a list of sides that cannot be read, a
 * rotation beyond 45 degrees either way). */
DVD_SIMULATOR_API DvdSimulator* DvdSimulatorCreate(const DvdSimulatorOptions* options);

/* Its driver table, for DoVadUviSetDriver; valid until DvdSimulatorDestroy.
 * NULL for NULL. */
DVD_SIMULATOR_API const DvdDriver* DvdSimulatorDriver(const DvdSimulator* simulator);

/* The pages it has begun to send since it was created (a page sent again
 * after a retry counts once more). */
DVD_SIMULATOR_API uint32_t DvdSimulatorPagesSent(const DvdSimulator* simulator);

/* 1 when `sides` is a list of sides the options take (NULL is), else 0. */
DVD_SIMULATOR_API int DvdSimulatorSidesValid(const char* sides);

/* Ends it. Only when no connection uses it: after DoVadUviDisConnect (and
 * DoVadUviSetDriver(NULL) before any new connection). NULL does nothing. */
DVD_SIMULATOR_API void DvdSimulatorDestroy(DvdSimulator* simulator);

#ifdef __cplusplus
}
#endif

#endif
