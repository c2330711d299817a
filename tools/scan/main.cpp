// dovaduvi-scan: scan pages from the scanner (or the built-in simulator)
// into a folder, one file per page.
#include <cstdio>
#include <string>

#include "tools/scan/options.h"
#include "tools/scan/runner.h"
#include "tools/scan/terminal.h"

#ifndef DOVADUVI_VERSION
#define DOVADUVI_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  // In place before a word of the command line is read, so they cover whichever Run function
  // follows.
  dvdscan::InstallSignalHandlers();
  dvdscan::Options options = dvdscan::DefaultOptions();
  std::string error;
  // Parsing writes over the defaults, so options must hold them by now. On failure error carries
  // the message and nothing is scanned.
  if (!dvdscan::ParseCommandLine(argc, argv, &options, &error)) {
    dvdscan::Display::Error(error);
    return dvdscan::kExitUsage;
  }
  switch (options.action) {
    case dvdscan::Action::kHelp:
      std::fputs(dvdscan::HelpText("dovaduvi-scan").c_str(), stdout);
      return dvdscan::kExitOk;
    case dvdscan::Action::kVersion:
      std::printf("dovaduvi-scan %s\n", DOVADUVI_VERSION);
      return dvdscan::kExitOk;
    case dvdscan::Action::kList:
      return dvdscan::RunList(options);
    case dvdscan::Action::kListDevices:
      return dvdscan::RunListDevices(options);
    // Plain scans come here, and so do --preview, --info and -A, whose actions have no case above.
    default:
      return dvdscan::RunSession(options);
  }
}
