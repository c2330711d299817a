// The sessions of the capture corpus: a table of simulated scanners and what
// the caller does with each, run through the exports with any driver (the
// simulator itself, or the replay of a capture), giving the window messages
// and the page files of the session.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dovaduvi/dovaduvi.h"
#include "dovaduvi/driver.h"
#include "simulator/simulator.h"
#include "tests/engine/harness.h"

namespace dvd {
namespace test {

enum class Script {
  kPages,        // take every page
  kJamResume,    // take the pages; after a jam, resume once it has cleared
  kCancelFirst,  // cancel once the first page has come
  kRefused,      // the scan request is refused; wait for the scanner to be ready
};

struct Session {
  const char* name;  // the capture's file name without ".pcapng"
  ScanSettings settings;
  sim::Options options;
  Script script;
};

// The sessions of the corpus (tests/capture/corpus/NAME.pcapng).
std::vector<Session> CorpusSessions();

// What the caller saw from the connect to the disconnect: the statuses in
// order (the idle ones, which come on a timer, once for each time the
// scanner became ready), the page messages in order with the file ids
// replaced by their order (1 the first page's, 0 stays 0), and the page
// files handed over. The two threads post the two kinds, so their order
// between each other is a matter of timing.
struct Outcome {
  bool connected = false;
  std::vector<Triple> statuses;
  std::vector<Triple> files;
  std::vector<std::vector<uint8_t>> pages;
};

// Run a session with `driver` installed (the simulator of the session's
// options when null), capturing to `capture` when not empty. The page
// files go to `folder` under the test's temporary path.
Outcome RunSession(const Session& session, const DvdDriver* driver, const std::string& folder,
                   const std::string& capture = std::string());

}  // namespace test
}  // namespace dvd
