// What dovaduvi-scan needs from the terminal: the progress display (one line
// updated in place on a terminal, plain lines elsewhere), questions asked
// without stopping the message pump, and Ctrl-C.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace dvdscan {

// Human-readable byte count ("11.6 MB").
std::string HumanBytes(uint64_t bytes);

class Display {
 public:
  // terminal: stdout is a terminal; quiet: only page files and errors.
  Display(bool terminal, bool quiet);
  bool Terminal() const { return terminal_; }

  // A line that stays (an event). On a terminal it goes above the progress
  // line, which is drawn again below it.
  void Line(const std::string& text);
  // A line printed even with --quiet (the page files).
  void Always(const std::string& text);
  // The progress: what happens now, and a detail that changes often (bytes
  // received, time). On a terminal both are drawn in place, at most ten
  // times a second unless what changes. Elsewhere only a milestone is
  // printed, as a line of its own, once: a passing state (waiting for the
  // scanner, finishing) shows on a terminal only.
  void Progress(const std::string& what, const std::string& detail, bool milestone = true);
  // Ends the in-place line so that other output can follow.
  void EndProgress();
  // A question on the terminal; the answer is read with Answer().
  void Ask(const std::string& question);
  // An error message on stderr ("dovaduvi-scan: ...").
  static void Error(const std::string& text);

  // -p: "Progress: 42.5%" on stderr, how much of the page is here. On a
  // terminal (terminal: stderr is one) it is one line drawn again in place,
  // at most ten times a second; elsewhere a line of its own for each new
  // value, at most ten a second. A value of 100 is always shown.
  void EnablePercent(bool terminal);
  void Percent(double value);

 private:
  void Redraw();
  void ClearPercent();
  bool percent_ = false;
  bool percentTerminal_ = false;
  // The percentage stands on the terminal's stderr line (Error, which
  // belongs to no display, takes it off too).
  static bool percentDrawn_;
  std::string percentShown_;
  std::chrono::steady_clock::time_point lastPercent_{};
  bool terminal_;
  bool quiet_;
  bool drawn_ = false;
  std::string what_;
  std::string detail_;
  std::string printed_;  // the last milestone printed off a terminal
  std::chrono::steady_clock::time_point lastDraw_{};
};

// Reads a line from standard input without blocking. Returns 1 with the
// line (without its end), 0 when none is complete yet, -1 at the end of the
// input.
int PollAnswer(std::string* line);

// Ctrl-C, SIGTERM and SIGHUP. InstallSignalHandlers, called first thing in
// main before any thread exists, blocks them in every thread; the pump then
// counts them with InterruptCount (how many have come so far).
void InstallSignalHandlers();
int InterruptCount();
// Waits up to timeoutMs for one of them; returns InterruptCount().
int WaitForInterrupt(int timeoutMs);
// The last one that came: "Ctrl-C", "SIGTERM" or "SIGHUP".
std::string InterruptName();
bool InterruptIsCtrlC();

bool StdinIsTerminal();
bool StdoutIsTerminal();
bool StderrIsTerminal();

}  // namespace dvdscan
