#include "tests/capture/sessions.h"

#include <memory>

#include "platform/platform.h"

namespace dvd {
namespace test {

namespace {

// Low resolution, small pages: a capture of a few KiB.
ScanSettings Small(ScanSettings s) {
  s.nRez = 90;
  return s;
}

// JPEG from the scanner (J=H1), kept as it comes: a raw page file.
ScanSettings Jpeg() {
  ScanSettings s = Small(RawJpegSettings());
  s.nJpegCompRate = 4;
  return s;
}

sim::Options Pages(uint32_t pages) {
  sim::Options o = SimOptions(pages);
  o.job.width = 40;
  o.job.height = 12;
  // The abstract pattern: the corpus does not hang on the fonts a machine
  // has, as the sheets' printed words do.
  o.job.look.style = sim::PageLook::Style::kClassic;
  return o;
}

sim::Options JamAt(uint32_t pages, uint32_t page) {
  sim::Options o = Pages(pages);
  sim::Condition jam = PollJam(1500);
  jam.page = page;
  o.job.conditions.push_back(jam);
  return o;
}

// Three sheets; each page is "not yet" ready for a while, so that a cancel
// after the first page reaches the scanner while it scans the second.
sim::Options SlowSecondPage() {
  sim::Options o = Pages(3);
  o.job.notYet = 12;
  return o;
}

sim::Options Refusing() {
  sim::Options o = Pages(1);
  o.job.ackStatus = 0x82;
  return o;
}

sim::Options Broken() {
  sim::Options o = Pages(1);
  o.job.brokenPages = {1};
  return o;
}

bool IsStatus(const Msg& m, int32_t status) {
  return m.message == VXSCN_SCAN_STATUS && static_cast<int32_t>(m.wParam) == status;
}

}  // namespace

std::vector<Session> CorpusSessions() {
  ScanSettings feeder = Small(GreySettings());
  return {
      {"colour", Small(ColourSettings()), Pages(1), Script::kPages},
      {"grey", Small(GreySettings()), Pages(1), Script::kPages},
      {"raw", Jpeg(), Pages(1), Script::kPages},
      {"feeder-jam-resume", feeder, JamAt(3, 2), Script::kJamResume},
      {"cancel", feeder, SlowSecondPage(), Script::kCancelFirst},
      {"refused", feeder, Refusing(), Script::kRefused},
      {"broken-frame", feeder, Broken(), Script::kPages},
  };
}

Outcome RunSession(const Session& session, const DvdDriver* driver, const std::string& folder,
                   const std::string& capture) {
  Outcome out;
  std::unique_ptr<sim::Simulator> sim;
  if (driver == nullptr) {
    sim = std::make_unique<sim::Simulator>(session.options);
    driver = sim->Driver();
  }
  const std::string pageFolder = MakeFolder(folder);
  RemoveFiles(folder);
  EXPECT_EQ(DoVadUviSetDriver(driver), 0);
  if (!capture.empty()) DoVadUviSetCapture(capture.c_str());
  Window window;
  MachineInfo record = CallerRecord(folder.c_str());
  out.connected = DoVadUviConnect(window.handle(), &record) == 0;
  if (out.connected) {
    EXPECT_GE(window.WaitStatus(SCN_STATUS_READY), 0);
    const size_t from = window.size();
    ScanSettings settings = session.settings;
    EXPECT_EQ(DoVadUviStart(&settings, 0), 1);
    // The messages one by one, in the order they came.
    size_t at = from;
    bool cancelled = false, jammed = false, refused = false;
    for (;;) {
      if (at >= window.size() && window.WaitFor([](const Msg&) { return true; }, at) < 0) {
        ADD_FAILURE() << session.name << ": the session stopped after " << window.size()
                      << " messages";
        break;
      }
      const Msg m = window.all()[at++];
      if (IsStatus(m, SCN_STATUS_SCAN_REFUSED)) refused = true;
      if (IsStatus(m, SCN_STATUS_JAM)) jammed = true;
      if (IsStatus(m, SCN_STATUS_READY)) {
        if (refused) break;
        // The jam has cleared: the caller resumes.
        if (jammed && session.script == Script::kJamResume) {
          EXPECT_EQ(DoVadUviStartAfterJam(), 1);
        }
        jammed = false;
      }
      if (m.message != VXSCN_SCANFILE_NUM) continue;
      if (m.wParam == 0) break;
      out.pages.push_back(ReadFile(PagePath(folder, static_cast<uint32_t>(m.wParam))));
      if (session.script == Script::kCancelFirst && !cancelled) {
        cancelled = true;
        DoVadUviCancel();
      }
      DoVadUviNextPageReq();
    }
    // The scanner idle again before the disconnect.
    window.Drain(200);
    EXPECT_EQ(DoVadUviDisConnect(), 0);
  } else {
    // A connection that failed goes on trying until it is ended; the
    // driver must not go away under it.
    DoVadUviDisConnect();
  }
  window.Drain(0);
  if (!capture.empty()) DoVadUviSetCapture(nullptr);
  DoVadUviSetDriver(nullptr);
  // File ids by their order; the idle statuses, which come on a timer, once
  // for each time the scanner became ready.
  std::map<uint64_t, uint64_t> order;
  for (const Msg& m : window.all()) {
    Triple t{m.message, m.wParam, m.lParam};
    if (IsStatus(m, SCN_STATUS_READY) && !out.statuses.empty() && out.statuses.back() == t) {
      continue;
    }
    if ((m.message == VXSCN_SCANFILE_NUM || m.message == VXSCN_PREVIEWFILE_NUM) && m.wParam != 0) {
      auto found = order.find(m.wParam);
      if (found == order.end()) found = order.emplace(m.wParam, order.size() + 1).first;
      t.wParam = found->second;
    }
    if (m.message == VXSCN_SCAN_STATUS) {
      out.statuses.push_back(t);
    } else {
      out.files.push_back(t);
    }
  }
  RemoveFiles(folder);
  return out;
}

}  // namespace test
}  // namespace dvd
