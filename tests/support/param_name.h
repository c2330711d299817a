// Readable, stable suffixes for the names of parameterised tests: a text
// (a case's name, a value it feeds in) with its letters and digits kept and
// every other run of characters turned into one underscore.
#pragma once

#include <cctype>
#include <string>

namespace dvd {
namespace test {

inline std::string ParamName(const std::string& text) {
  std::string name;
  bool gap = false;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      if (gap && !name.empty()) name += '_';
      name += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return name.empty() ? "empty" : name;
}

// An environment value as a name: "unset" for none, "empty" for "".
inline std::string EnvName(const char* value) {
  return value == nullptr ? "unset" : ParamName(value);
}

}  // namespace test
}  // namespace dvd
