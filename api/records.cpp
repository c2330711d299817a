// The layout of the two records that cross the exported interface, checked
// at compile time: the caller and the library must agree on every offset.
#include <cstddef>

#include "dovaduvi/dovaduvi.h"

namespace dvd {
namespace {

// The field's name becomes the assertion's message, so a failed build names the member that moved.
#define DVD_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #field)

// The offsets below count bytes, and this holds only where a byte has 8 bits.
static_assert(sizeof(int32_t) == 4, "32-bit integers");
static_assert(sizeof(MachineInfo) == 660, "MachineInfo is 660 bytes");
DVD_AT(MachineInfo, Dp, 0);
DVD_AT(MachineInfo, JpegRes, 4);
DVD_AT(MachineInfo, RgbRes, 8);
DVD_AT(MachineInfo, ExtMem, 12);
DVD_AT(MachineInfo, CustomSize, 16);
DVD_AT(MachineInfo, ScanArea, 24);
DVD_AT(MachineInfo, UserId, 40);
// Odd offsets are right here: character arrays need no alignment, so each text starts where the
// one before it ends, 40 + 513 = 553.
DVD_AT(MachineInfo, Password, 553);
DVD_AT(MachineInfo, Code, 618);
DVD_AT(MachineInfo, FolderName, 627);
static_assert(sizeof(MachineInfo::CustomSize) == 8, "CustomSize");
static_assert(sizeof(MachineInfo::ScanArea) == 16, "ScanArea");
static_assert(sizeof(MachineInfo::UserId) == 513, "UserId");
static_assert(sizeof(MachineInfo::Password) == 65, "Password");
static_assert(sizeof(MachineInfo::Code) == 9, "Code");
// The total alone would miss a shorter last field: with 30 bytes, 627 + 30 = 657 is still padded
// to 660.
static_assert(sizeof(MachineInfo::FolderName) == 33, "FolderName");

static_assert(sizeof(ScanSettings) == 80, "ScanSettings is 80 bytes");
DVD_AT(ScanSettings, nFileFormat, 0);
DVD_AT(ScanSettings, nImgSize, 4);
DVD_AT(ScanSettings, nImgPos, 8);
DVD_AT(ScanSettings, nResizeImg, 12);
DVD_AT(ScanSettings, nRez, 16);
DVD_AT(ScanSettings, nClrMode, 20);
DVD_AT(ScanSettings, nImgType, 24);
DVD_AT(ScanSettings, nBright, 28);
DVD_AT(ScanSettings, nAutoBright, 32);
DVD_AT(ScanSettings, nContrast, 36);
DVD_AT(ScanSettings, nTxtOrient, 40);
DVD_AT(ScanSettings, nJpegCompRate, 44);
DVD_AT(ScanSettings, nScanModed, 48);
DVD_AT(ScanSettings, nInvert, 52);
DVD_AT(ScanSettings, rctScanArea, 56);
// Two edges of the same type could change places without altering any size, so each edge has its
// own check.
DVD_AT(ScanSettings, rctScanArea.left, 56);
DVD_AT(ScanSettings, rctScanArea.top, 60);
DVD_AT(ScanSettings, rctScanArea.right, 64);
DVD_AT(ScanSettings, rctScanArea.bottom, 68);
DVD_AT(ScanSettings, nDuplexMode, 72);
// The last field starts at 76, which leaves it exactly four of the 80 bytes.
DVD_AT(ScanSettings, nDuplexEdge, 76);

#undef DVD_AT

}  // namespace
}  // namespace dvd
