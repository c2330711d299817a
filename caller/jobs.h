// One scan job or preview on a connection, as a stream of events: a page
// begun (its file grows), a page stored (its file is whole), and one last
// event that tells how the job ended. The job sends one cancel at the most;
// a job whose pages all came ends with the scanner's job end, never with a
// cancel. Page files go once delivered, and the page folder is emptied when
// the job is over.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "caller/pages.h"
#include "dovaduvi/dovaduvi.h"

namespace dvdcaller {

class Connection;

enum class EventType {
  kPageBegun,   // page `page` is on its way into `path` (again: sent anew into a new file)
  kPageStored,  // page `page` is whole in `path` (`id`, `layout` when its headers could be read)
  kJam,         // status 2 (a paper jam) or 26 (the cover is open): the job waits
  kJamCleared,  // it is gone: the job waits for Resume() or GiveUp()
  // The last event of a job, one of:
  kEnded,      // no page follows: the scanner ended the job (also one ended on purpose)
  kCancelled,  // by Cancel() or GiveUp() (byPanel false), or on the scanner's panel
  kUnplugged,  // the scanner went away
  kFailed,     // status: 11 refused, 13 a request failed, 21 disk space low, 100 damaged data
};

struct Event {
  EventType type = EventType::kEnded;
  int page = 0;  // 1-based page of the job (kPageBegun, kPageStored)
  std::string path;
  uint32_t id = 0;
  bool again = false;        // kPageBegun: the page is sent again
  bool haveLayout = false;   // kPageStored
  PageLayout layout;         // kPageStored
  bool afterCancel = false;  // kPageStored: it came after the job's cancel
  uint32_t status = 0;       // kJam: 2 or 26; kFailed: the status
  bool byPanel = false;      // kCancelled
  // kEnded, kCancelled, kFailed: the scanner did not end the job within the
  // layer's wait (60 s after a cancel); the connection is best closed.
  bool unfinished = false;
  int pages = 0;  // the last event: pages stored
  bool Last() const { return type >= EventType::kEnded; }
};

struct JobOptions {
  bool preview = false;  // one page at 200 dpi (the library's preview)
  // Pages the job may give: once that many are stored, a job from the
  // feeder (or the automatic source) is cancelled on the scanner, which
  // keeps its other sheets; pages that still come are dropped. 0: all. A
  // preview takes 1.
  int maxPages = 0;
};

// What a connection hands its messages to (Connection::Attach).
class JobSink {
 public:
  virtual ~JobSink() = default;
  virtual void OnMessage(uint32_t message, uint64_t wParam, int64_t lParam) = 0;
  virtual void OnTurn() = 0;  // every turn of the message thread (about 20 ms)
};

class Job : private JobSink {
 public:
  // Starts a job on a connected connection (DoVadUviStart) with these
  // settings. A connection runs one job at a time: destroy the last one
  // first.
  Job(Connection* connection, const ScanSettings& settings, const JobOptions& options);
  // Cancels a job that is not over (once), waits for its end at most 60 s,
  // and empties the page folder. (Before, a cancelled job's wait for its
  // end begins only once a jam that stands is cleared.)
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // The next event, waiting at most timeoutMs. Return true with *event, or
  // false when the time ran out or the last event has been taken. Taking
  // an event removes the files of the pages dropped since; taking the last
  // one empties the page folder.
  bool Next(Event* event, uint32_t timeoutMs);
  // The front end is done with a stored page (or an earlier attempt's
  // file): its file goes now.
  void Done(const Event& page);

  // Ends the job on the scanner: one DoVadUviCancel per job (nothing after
  // the scanner's job end or the last event), and DoVadUviCancelAfterJam
  // while a jam stands. Safe from a signal handler: it only marks the
  // cancel, which the message thread carries out within its turn.
  void Cancel();
  // After kJamCleared: go on (DoVadUviStartAfterJam), or give up (the
  // job's cancel and DoVadUviCancelAfterJam). Return false when no cleared
  // jam waits.
  bool Resume();
  bool GiveUp();
  // The front end stops waiting for the job, for a connection it closes
  // now (the disconnect ends the job in the library): a cancel asked for
  // goes out, and the last event comes at once (kCancelled or kEnded,
  // unfinished when the job was not over); the destructor does not wait.
  // Nothing else is sent.
  void Abandon();

  // The bytes of the page being written now, or -1 when none is under way.
  int64_t CurrentPageBytes() const;
  bool Over() const;  // the last event has been queued
  // A jam or an open cover stands now: from its status 2 or 26 until the
  // status that tells it is gone, also while the job is being ended.
  bool JamStands() const;
  bool Cancelling() const;  // a cancel was asked for (by the front end or on purpose)

 private:
  void OnMessage(uint32_t message, uint64_t wParam, int64_t lParam) override;
  void OnTurn() override;
  void OnStatus(uint32_t code, int64_t pageCount);
  void OnPage(uint32_t id, bool previewMessage);
  void Scan();
  void SendCancel();
  void Unplugged();
  void Finish(bool unplugged);
  // The job is being ended: by the front end, or on purpose.
  bool Ending() const { return cancelled_ || onPurpose_; }
  void Push(const Event& e);
  void Drop(const std::string& path);

  using Clock = std::chrono::steady_clock;
  enum class Phase { kStarting, kRunning, kJam, kJamCleared, kBackInReady, kEndSeen, kOver };

  Connection* connection_;
  JobOptions options_;
  int32_t source_ = 0;
  std::atomic<bool> cancelAsked_{false};

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  std::set<std::string> known_;       // files of the folder seen (named by events or dropped)
  std::set<std::string> toRemove_;    // files to remove when the next event is taken
  std::map<uint32_t, int> pageOfId_;  // file id -> page it belongs to
  Phase phase_ = Phase::kStarting;
  int pollingPage_ = 0;  // the page the library polls for (status 1)
  int begun_ = 0;        // pages begun
  int stored_ = 0;       // pages stored
  std::string current_;  // the file of the page under way
  uint32_t jamStatus_ = 0;
  bool cancelled_ = false;      // the front end asked for it
  bool onPurpose_ = false;      // ended on purpose (maxPages)
  bool cancelSent_ = false;     // the one DoVadUviCancel of the job
  bool jamCancelSent_ = false;  // DoVadUviCancelAfterJam for the jam standing
  bool panel_ = false;
  uint32_t failure_ = 0;     // 13, 21, 100
  bool jobEnded_ = false;    // status 8: the scanner ended the job
  bool unfinished_ = false;  // the wait for the end ran out
  bool nudged_ = false;
  bool lastTaken_ = false;
  bool closing_ = false;  // the destructor waits for the end
  Clock::time_point lastPresence_{};
  Clock::time_point backInReady_{};
  Clock::time_point cancelDeadline_{};
  Clock::time_point endSeen_{};
};

}  // namespace dvdcaller
