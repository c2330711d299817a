// The one scanner the server shares: its connection through the caller
// layer on a thread of its own, which connects, runs the jobs and
// reconnects after a disconnect or an unplug (the scanner is Down
// meanwhile), and the jobs as the clients see them: the pages a job has
// stored and not yet sent, its state, and the last ten jobs for the status.
// Requests ask it for an answer under its lock; an answer that must wait
// (a job's first page, the next page) is asked for again when the waker is
// called.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "caller/connection.h"
#include "caller/devices.h"
#include "caller/jobs.h"
#include "dovaduvi/simulator.h"
#include "escld/announce.h"
#include "escld/encode.h"
#include "escld/plan.h"

namespace dvdescl {

struct ScannerConfig {
  bool simulate = false;
  DvdSimulatorOptions sim{};
  // A driver of the caller's own, which outlives the scanner (null: the
  // simulator or the platform's driver).
  const DvdDriver* driver = nullptr;
  std::string device;  // "" the first scanner
  dvdcaller::Logon logon;
  std::string password;  // read already (kept for reconnecting)
  int holdSeconds = 25;
  int jobIdleSeconds = 300;
  std::string uuid;
  Announcer* announcer = nullptr;  // null: none
  Announcement announcement;       // name, port and tls; the rest comes from the scanner
};

// The scanner's side of a response.
struct Answer {
  int status = 200;
  std::string body;                  // XML, or a short text for errors
  std::string location;              // 201
  std::unique_ptr<PageStream> page;  // 200 of NextDocument
  bool wait = false;                 // nothing yet: ask again when woken
  std::string job;                   // the job a waiting POST started
};

class Scanner {
 public:
  explicit Scanner(const ScannerConfig& config);
  ~Scanner();  // Stop()
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Makes the driver and starts the thread. Return false with *error.
  bool Start(std::string* error);
  // Cancels a job that runs, disconnects and ends the thread.
  void Stop();
  // wake: a waiting request may have its answer now; tick: called about
  // every 100 ms (deadlines). Set before Start.
  void SetWakers(std::function<void()> wake, std::function<void()> tick);

  Answer Capabilities();
  Answer Status();
  Answer Post(const std::string& owner, const std::string& body);
  // The answer of a POST that waited; expired: it has waited long enough.
  Answer PostResult(const std::string& job, bool expired);
  Answer Next(const std::string& owner, const std::string& job, bool expired);
  Answer ImageInfo(const std::string& owner, const std::string& job);
  Answer Delete(const std::string& owner, const std::string& job);

  // What the announcer is told besides the scanner's own facts (the port
  // is known once the server listens). Before Start.
  void SetAnnouncement(const Announcement& a) { config_.announcement = a; }

  int HoldSeconds() const { return config_.holdSeconds; }
  bool Connected() const { return connected_.load(std::memory_order_relaxed); }

 private:
  struct Job;
  using Clock = std::chrono::steady_clock;

  void Run();
  bool Connect();
  void Disconnect();
  void RunJob(const std::shared_ptr<Job>& job);
  void OnEvent(const std::shared_ptr<Job>& job, dvdcaller::Job* lj, const dvdcaller::Event& e);
  void Housekeeping();                                       // under m_
  bool Busy() const;                                         // under m_
  std::shared_ptr<Job> Find(const std::string& uuid) const;  // under m_
  bool Pause(int ms);                                        // false when stopping
  void Wake();

  ScannerConfig config_;
  std::unique_ptr<dvdcaller::DriverSelection> selection_;
  std::unique_ptr<dvdcaller::Connection> connection_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::function<void()> wake_, tick_;

  mutable std::mutex m_;
  std::condition_variable cv_;
  bool haveOffer_ = false;  // under m_
  Offer offer_;
  MachineInfo machine_{};
  dvdcaller::Capabilities caps_;
  std::shared_ptr<Job> current_;
  std::deque<std::shared_ptr<Job>> history_;  // newest first, at most 10
  bool adfEmpty_ = false;                     // the last feeder job ran out of paper
};

// A new random job id (a version 4 UUID in lower case).
std::string NewUuid();

}  // namespace dvdescl
