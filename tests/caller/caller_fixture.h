// A connection of the caller layer to the scanner simulator, with the
// test clock speed-up and a temporary folder of the test's own; and the
// events of a job collected until its last one.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "caller/connection.h"
#include "caller/devices.h"
#include "caller/jobs.h"
#include "simulator/simulator.h"

namespace dvdcaller {
namespace test {

// The library's 500 ms cycles take 25 ms.
constexpr uint32_t kScale = 20;

std::vector<std::string> Entries(const std::string& dir);

class CallerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A simulator with these options, connected; the fixture keeps it.
  void Connect(const dvd::sim::Options& options);
  // The simulator's default job with small pages.
  static dvd::sim::Options Pages(uint32_t pages);
  ScanSettings Settings(int32_t source = kSourceFeeder) const;

  // Runs the job to its last event (at most `seconds`), calling react for
  // each event first. Returns the events.
  std::vector<Event> Run(Job* job, const std::function<void(const Event&)>& react = nullptr,
                         int seconds = 60);
  // How many vendor requests of this code the library sent.
  size_t Sent(uint8_t code) const;

  std::string tmp_;
  std::unique_ptr<dvd::sim::Simulator> sim_;
  std::unique_ptr<DriverSelection> driver_;
  std::unique_ptr<Connection> connection_;
};

constexpr uint8_t kCancelReq = 0xC0;
constexpr uint8_t kJobEndReq = 0x83;

// The types of events, as text: "begun 1, stored 1, ended".
std::string Story(const std::vector<Event>& events);

}  // namespace test
}  // namespace dvdcaller
