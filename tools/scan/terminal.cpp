/*
 * Shares one terminal between lasting lines, an in-place progress line on stdout and an in-place
 * percentage on stderr, and feeds typed answers and stop signals to a polling caller. Whatever
 * prints first takes the in-place text off, and flushes keep the two streams in order. Signals are
 * blocked once at the start and later collected by sigtimedwait into shared counters, so
 * InstallSignalHandlers has to run before the waiting functions are of use.
 */
#include "tools/scan/terminal.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace dvdscan {

namespace {

// Relaxed order is enough for both atomics: each is read for its own value and publishes no other
// data.
std::atomic<int> g_interrupts{0};
std::atomic<int> g_lastSignal{0};
// Kept between calls of PollAnswer and not locked, so only one thread at a time may call it.
std::string g_pending;  // a line read in part

// Blocking and waiting share this set; a signal waited for but not blocked could still end the
// process by its default action.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

// Units are decimal: 1536 bytes give "1.5 kB", not a multiple of 1024.
std::string HumanBytes(uint64_t bytes) {
  char text[32];
  if (bytes < 1000)
    std::snprintf(text, sizeof text, "%u B", static_cast<unsigned>(bytes));
  else if (bytes < 1000 * 1000)
    std::snprintf(text, sizeof text, "%.1f kB", bytes / 1e3);
  else if (bytes < 1000ull * 1000 * 1000)
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
  else
    std::snprintf(text, sizeof text, "%.2f GB", bytes / 1e9);
  return text;
}

bool Display::percentDrawn_ = false;

Display::Display(bool terminal, bool quiet) : terminal_(terminal), quiet_(quiet) {}

void Display::Line(const std::string& text) {
  if (quiet_) return;
  Always(text);
}

void Display::Always(const std::string& text) {
  ClearPercent();
  // The text takes the place of the progress line, which Redraw then rebuilds below it from what_
  // and detail_.
  if (terminal_ && drawn_) std::fputs("\r\033[K", stdout);
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  if (terminal_ && drawn_ && !quiet_) {
    drawn_ = false;
    Redraw();
  }
  std::fflush(stdout);
}

void Display::Progress(const std::string& what, const std::string& detail, bool milestone) {
  if (quiet_) return;
  const bool changed = what != what_;
  what_ = what;
  detail_ = detail;
  if (!terminal_) {
    // Only the last milestone is remembered, and EndProgress keeps it: A, A, B prints two lines,
    // while A, B, A prints three.
    if (milestone && what != printed_) {
      printed_ = what;
      ClearPercent();
      std::fputs(what.c_str(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    }
    return;
  }
  auto now = std::chrono::steady_clock::now();
  // A detail that comes too soon is stored but not drawn; it shows with the next draw, whichever
  // call causes it.
  if (!changed && drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  Redraw();
}

void Display::Redraw() {
  lastDraw_ = std::chrono::steady_clock::now();
  std::string text = what_;
  if (!detail_.empty()) text += "  " + detail_;
  std::fputs("\r", stdout);
  std::fputs(text.c_str(), stdout);
  // Erasing after the text removes the tail of a longer earlier line without blanking the line
  // first.
  std::fputs("\033[K", stdout);
  std::fflush(stdout);
  drawn_ = true;
}

void Display::EndProgress() {
  if (terminal_ && drawn_) {
    std::fputs("\r\033[K", stdout);
    std::fflush(stdout);
  }
  drawn_ = false;
  // With what_ empty, the next Progress counts as a change and is drawn at once.
  what_.clear();
}

void Display::EnablePercent(bool terminal) {
  percent_ = true;
  percentTerminal_ = terminal;
}

void Display::Percent(double value) {
  if (!percent_) return;
  char text[32];
  std::snprintf(text, sizeof text, "Progress: %.1f%%",
                value < 0     ? 0.0
                : value > 100 ? 100.0
                              : value);
  const auto now = std::chrono::steady_clock::now();
  // 100% ends a page: it is shown for each.
  if (value < 100 && text == percentShown_ && (!percentTerminal_ || percentDrawn_)) return;
  // percentShown_ is left alone on this return, so a skipped value can still be shown by a later
  // call.
  if (value < 100 && now - lastPercent_ < std::chrono::milliseconds(100)) return;
  lastPercent_ = now;
  percentShown_ = text;
  // Text waiting in stdout goes out first, so it cannot land after the percentage on a shared
  // terminal.
  std::fflush(stdout);
  if (percentTerminal_) {
    std::fprintf(stderr, "\r%s\033[K", text);
    percentDrawn_ = true;
  } else {
    std::fprintf(stderr, "%s\n", text);
  }
  std::fflush(stderr);
}

// Takes the in-place percentage off the terminal before another line.
void Display::ClearPercent() {
  if (!percentDrawn_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  percentDrawn_ = false;
}

void Display::Ask(const std::string& question) {
  ClearPercent();
  EndProgress();
  std::fputs(question.c_str(), stdout);
  std::fflush(stdout);
}

void Display::Error(const std::string& text) {
  std::fflush(stdout);
  if (percentDrawn_) {
    std::fputs("\r\033[K", stderr);
    percentDrawn_ = false;
  }
  std::fprintf(stderr, "dovaduvi-scan: %s\n", text.c_str());
  std::fflush(stderr);
}

int PollAnswer(std::string* line) {
  // Serves buffered lines before reading: "yes\nno\n" read in one go answers two calls. Otherwise
  // it reads until a line is complete or poll, with its zero timeout, finds nothing.
  for (;;) {
    size_t nl = g_pending.find('\n');
    if (nl != std::string::npos) {
      *line = g_pending.substr(0, nl);
      g_pending.erase(0, nl + 1);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return 1;
    }
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    int r = poll(&p, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    char buffer[256];
    ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    if (got <= 0) {
      // Input that ends without a newline still yields its last text; the call after that reports
      // the end.
      if (!g_pending.empty()) {
        *line = g_pending;
        g_pending.clear();
        return 1;
      }
      return -1;
    }
    g_pending.append(buffer, static_cast<size_t>(got));
  }
}

void InstallSignalHandlers() {
  // Kept blocked in every thread: the pump takes them with sigtimedwait, so
  // no handler runs in the middle of the library's or the tool's work.
  sigset_t set = StopSignals();
  // Threads created later inherit this mask; one already running would keep its own.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A closed output pipe must not kill the tool in the middle of a job.
  signal(SIGPIPE, SIG_IGN);
}

namespace {

// Takes one pending stop signal, waiting up to `wait` for it, and counts it.
bool TakeInterrupt(const struct timespec& wait) {
  sigset_t set = StopSignals();
  // Returns -1 when the time runs out or another signal interrupts it; neither is counted.
  const int sig = sigtimedwait(&set, nullptr, &wait);
  if (sig <= 0) return false;
  g_lastSignal.store(sig, std::memory_order_relaxed);
  g_interrupts.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace

int InterruptCount() {
  const struct timespec zero = {0, 0};
  // Drains all that is pending. Standard signals do not queue, so several Ctrl-C presses between
  // two calls may count as one.
  while (TakeInterrupt(zero)) {
  }
  return g_interrupts.load(std::memory_order_relaxed);
}

int WaitForInterrupt(int timeoutMs) {
  // The nanosecond part must stay below one second: 1500 ms become 1 s and 500000000 ns.
  TakeInterrupt({timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L});
  return InterruptCount();
}

std::string InterruptName() {
  switch (g_lastSignal.load(std::memory_order_relaxed)) {
    case SIGINT:
      return "Ctrl-C";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    // Also the answer before any signal has been taken, when g_lastSignal is still 0.
    default:
      return "a signal";
  }
}

bool InterruptIsCtrlC() { return g_lastSignal.load(std::memory_order_relaxed) == SIGINT; }

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }
bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }
bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace dvdscan
