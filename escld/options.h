// The command line of dovaduvi-escld: the scanner (the simulator and its
// --sim-* options as dovaduvi-scan has them, or a device), the logon's
// password file, where it listens and whom it lets in, the limits, TLS, the
// access log, how long requests and jobs wait, the name, the state folder.
#pragma once

#include <string>
#include <vector>

#include "caller/simulated.h"

namespace dvdescl {

// What the simulator does, for --simulate (the --sim-* options).
using SimChoice = dvdcaller::SimulatorChoice;

struct ServerOptions {
  SimChoice sim;
  std::string device;
  std::string passwordFile;         // "": $DOVADUVI_PASSWORD
  std::vector<std::string> listen;  // ADDR:PORT; none: the defaults
  bool listenNetwork = false;
  int port = 8090;
  bool portGiven = false;
  std::vector<std::string> allow;  // CIDR blocks
  int maxConnections = 64;
  int maxPerAddress = 16;
  std::string tlsCert, tlsKey;
  std::string accessLog;  // "-": standard output
  int holdSeconds = 20;
  int jobIdleSeconds = 120;
  std::string name = "dovaduvi scanner";
  std::string stateDir;  // "": $STATE_DIRECTORY or ~/.local/state/dovaduvi-escld
  bool noMdns = false;
  std::string capture;    // "": none (or $DOVADUVI_CAPTURE)
  double skipBlank = -1;  // --skip-blank PERCENT: < 0 off
  bool deskew = false;
  std::string ocr;  // --ocr LANG: "" off
  bool help = false, version = false;
};

// Parses argv[1..]. Return true, or false with a one-line *error.
bool ParseOptions(int argc, char** argv, ServerOptions* options, std::string* error);
// The --help text.
std::string HelpText();

}  // namespace dvdescl
