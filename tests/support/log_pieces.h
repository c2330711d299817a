// The pieces that the writes of WriteLog leave in a log file: one line feed
// per load of the library, timestamps, and messages that end in CR LF.
// Used where several writers (threads, processes) trace into one file.
#pragma once

#include <cstddef>
#include <regex>
#include <string>
#include <vector>

namespace dvd {
namespace test {

// WriteLog's timestamp: "YYYY/MM/DD hh:mm:ss:mmm  ".
constexpr size_t kStampLength = 25;

inline bool IsStamp(const std::string& text, size_t at) {
  static const std::regex stamp("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3}  ");
  return text.size() >= at + kStampLength &&
         std::regex_match(text.begin() + static_cast<std::ptrdiff_t>(at),
                          text.begin() + static_cast<std::ptrdiff_t>(at + kStampLength), stamp);
}

struct Pieces {
  size_t lineFeeds = 0;
  size_t stamps = 0;
  std::vector<std::string> messages;  // without their CR LF
};

// Whole writes only: false (and why) when the text holds anything else, a
// piece cut short or overwritten.
inline bool Split(const std::string& text, Pieces* out, std::string* why) {
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] == '\n') {
      ++out->lineFeeds;
      ++at;
    } else if (IsStamp(text, at)) {
      ++out->stamps;
      at += kStampLength;
    } else {
      const size_t end = text.find("\r\n", at);
      const bool known = text.compare(at, 3, "===") == 0 || text.compare(at, 8, "DoVadUvi") == 0;
      if (end == std::string::npos || !known) {
        *why = "not a whole write at byte " + std::to_string(at) + ": " + text.substr(at, 60);
        return false;
      }
      out->messages.push_back(text.substr(at, end - at));
      at = end + 2;
    }
  }
  return true;
}

}  // namespace test
}  // namespace dvd
