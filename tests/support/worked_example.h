// The scan settings of the worked example of the scan request, shared by the
// tests of the device object, the simulator and the engine: TIFF, A4 in
// colour at 300 dpi, photo, source auto, continuous, simplex; every other
// member is zero.
#pragma once

#include "dovaduvi/dovaduvi.h"

namespace dvd {
namespace test {

inline ScanSettings ExampleSettings() {
  ScanSettings s{};
  s.nFileFormat = 0;
  s.nImgSize = 4;
  s.nImgPos = 1;
  s.nResizeImg = 4;
  s.nRez = 300;
  s.nClrMode = 3;
  s.nImgType = 2;
  s.nBright = 0;
  s.nAutoBright = 0;
  s.nJpegCompRate = 0;
  s.nScanModed = 1;
  s.rctScanArea = DvdRect{0, 0, 0, 0};
  s.nDuplexMode = 0;
  s.nDuplexEdge = 0;
  return s;
}

}  // namespace test
}  // namespace dvd
