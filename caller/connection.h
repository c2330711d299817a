// The caller's side of one connection: the logon (from a file or the
// environment, never from the command line), the page folder, the window
// and the thread that takes its messages, a connect that can be cancelled,
// and the machine information the scanner reported.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "caller/pages.h"
#include "caller/settings.h"
#include "dovaduvi/dovaduvi.h"
#include "dovaduvi/window.h"

namespace dvdcaller {

class DriverSelection;
class JobSink;

// Overwrites memory that held a secret.
void Wipe(void* data, size_t size);
void WipeString(std::string* s);

// Where the logon password comes from.
struct Logon {
  std::string user;          // at most 512 characters
  std::string code;          // at most 8 characters
  std::string passwordFile;  // "": $DOVADUVI_PASSWORD; "-": asked on the terminal (standard input)
};
// Reads the password as the logon names it: the first line of the file
// (without its line end), the terminal's answer (without echo), or
// $DOVADUVI_PASSWORD (nothing when unset). Return 0, or -1 with *error (the
// file cannot be read, the password is longer than 64 characters). *warning
// tells when others than the file's owner can read it ("" otherwise).
int ReadPassword(const Logon& logon, std::string* password, std::string* error,
                 std::string* warning);

enum class ConnectResult {
  kConnected,
  kTimedOut,   // the scanner did not answer within the library's 25 s (the attempts go on)
  kInUse,      // another process holds the connection
  kFailed,     // another result of DoVadUviConnect (Connection::Code)
  kCancelled,  // the attempt was ended, and the library is idle again
  // Cancelled, but the library still works on the attempt after a short
  // wait, or a second interrupt asked to stop at once: leave the process
  // without waiting (the calls still running belong to the library).
  kCancelledBusy,
};

// Ready after connecting.
enum class ReadyResult { kReady, kDiskLow, kUnplugged, kTimedOut, kCancelled };

class Connection {
 public:
  // interrupts(ms): waits up to ms for an interrupt (a signal, a cancel)
  // and returns how many have come so far; a change is an interrupt. Null:
  // nothing interrupts a connect.
  using Interrupts = std::function<int(uint32_t ms)>;

  Connection();
  ~Connection();  // Close()
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Makes the page folder (prefix + "-XXXXXX" under TempPath(), mode 0700,
  // its name at most 32 characters) and the window, and starts the message
  // thread. driver: the selection whose scanner is connected (it tells an
  // unplug; may be null). Return 0, or -1 with *error.
  int Open(const std::string& prefix, const DriverSelection* driver, std::string* error);

  // DoVadUviConnect with the logon (password already read; it is wiped
  // here) on a thread of its own. While it waits, interrupts(50) is called
  // about every 50 ms; an interrupt ends the attempt (DoVadUviDisConnect),
  // waiting at most 700 ms for the library to let go.
  ConnectResult Connect(const Logon& logon, std::string* password, const Interrupts& interrupts);
  // The result of DoVadUviConnect (0, -11, -12, ...).
  int32_t Code() const { return code_; }

  // Waits until the library is idle (status 15, or 21: little disk space)
  // after connecting, at most timeoutMs; interrupts as for Connect.
  ReadyResult WaitReady(uint32_t timeoutMs, const Interrupts& interrupts);
  // The scanner was unplugged: status 13 outside a job, or a job ended so.
  bool Unplugged() const { return unplugged_.load(std::memory_order_relaxed); }

  // The machine information of the connection (texts empty).
  const MachineInfo& Machine() const { return machine_; }
  const Capabilities& Caps() const { return caps_; }

  // Disconnects (the library's threads end; no page file is written after
  // it), stops the message thread, destroys the window and removes the
  // page folder with everything in it. Safe to call twice. A disconnect
  // begun by BeginDisconnect is waited for.
  void Close();

  // DoVadUviDisConnect on a thread of its own, once, while the message
  // thread goes on: what the library still posts reaches the job. The
  // library takes a disconnect up between its steps, so it may take a while
  // (a page under way may be read first).
  void BeginDisconnect();
  // The library's threads have ended: the disconnect has returned (or
  // there was no connection to end).
  bool Disconnected() const;
  // Close() without waiting for a disconnect that has not returned: the
  // process is about to end, and its end ends the library's threads.
  void Leave();

  const std::string& Folder() const { return folder_; }          // full path
  const std::string& FolderName() const { return folderName_; }  // MachineInfo.FolderName
  bool Connected() const { return connected_; }

  // For the jobs (caller/jobs.h): the sink that receives the window
  // messages from now on (null: none; the connection keeps the idle state).
  void Attach(JobSink* sink);
  // Whether the chosen scanner is still listed by its driver.
  bool DevicePresent() const;
  // A job found the scanner gone.
  void MarkUnplugged();
  // Status 15 (or 21) since the last call of ClearReady.
  bool SawReady();
  void ClearReady();

 private:
  void Pump();
  void Note(const DvdMessage& m);

  std::string folder_, folderName_;
  void* window_ = nullptr;
  const DriverSelection* driver_ = nullptr;
  std::thread pump_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> unplugged_{false};
  std::mutex m_;
  std::condition_variable cv_;
  JobSink* sink_ = nullptr;  // under m_
  bool ready_ = false;       // under m_
  bool diskLow_ = false;     // under m_
  bool connected_ = false;   // a DoVadUviConnect was made (a disconnect is owed)
  bool abandoned_ = false;   // the library was left busy with an attempt
  std::thread disconnect_;   // BeginDisconnect's
  std::shared_ptr<std::atomic<bool>> disconnected_;  // it has returned
  int32_t code_ = 0;
  MachineInfo machine_{};
  Capabilities caps_;
};

}  // namespace dvdcaller
