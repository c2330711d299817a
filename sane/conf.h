// dovaduvi.conf: which scanners the SANE backend offers and how it logs on.
//
//   # a comment
//   usb off                 do not offer the USB scanner (on by default)
//   user NAME               logon user id (default empty)
//   code CODE               logon code (default empty)
//   password-file PATH      logon password: the first line of PATH
//   capture FILE            record the device link of every connection in
//                           FILE, a pcapng capture (dovaduvi-scan --capture)
//   simulate                offer the simulated scanner "sim", set up by
//   sim-pages N             the sim-* lines (the names of dovaduvi-scan's
//   sim-size WxH            --sim-* options)
//   sim-jam-at N
//   sim-cover-open-at N
//   sim-panel-cancel-at N
//   sim-clear-after MS
//   sim-scan-time S
//   sim-refuse
//   sim-pattern sheets|classic
//   sim-blank SIDES
//   sim-noise SIDES
//   sim-rotate DEG[:SIDES]
//
// A line that cannot be read is reported (through the debug output) and
// skipped; the rest of the file still counts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dvdsane {

struct SimulatorConfig {
  bool enabled = false;
  uint32_t pages = 3;
  uint32_t width = 0;  // 0, 0: the requested paper at the requested resolution
  uint32_t height = 0;
  uint32_t jamAt = 0;
  uint32_t coverOpenAt = 0;
  uint32_t panelCancelAt = 0;
  uint32_t clearAfterMs = 3000;
  uint32_t scanSeconds = 0;
  bool refuse = false;
  bool classic = false;  // the abstract pattern instead of readable sheets
  std::string blankSides, noiseSides, rotateSides;
  int32_t rotateMilliDegrees = 0;
};

struct Config {
  bool usb = true;
  std::string user;
  std::string code;
  std::string passwordFile;
  std::string capture;  // "" none
  SimulatorConfig sim;
};

// Reads the text of a configuration file. Each line that is not taken is
// described in *problems ("line 3: sim-pages 0: expected 1 to 10000").
Config ParseConfig(const std::string& text, std::vector<std::string>* problems);

// The folders searched for dovaduvi.conf: those of $SANE_CONFIG_DIR (an
// empty entry, or a list ending in ':', stands for the default folder),
// otherwise the default folder alone.
std::vector<std::string> ConfigFolders(const char* saneConfigDir, const std::string& defaultDir);

}  // namespace dvdsane
