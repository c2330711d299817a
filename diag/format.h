// Text formatting by the rules of the Windows wsprintf family.
//
// Conversions: %d %i (signed), %u (unsigned), %x %X (hexadecimal), %c, %s,
// %%. Flags '-' (left-justify), '0' (pad with zeros), '#' (0x / 0X before a
// non-zero hexadecimal number); a width; a precision (minimum digits of an
// integer, as in "%4.4d"; maximum characters of a text); the size prefixes
// 'l' and 'h', which change nothing. Every integer conversion takes a 32-bit
// value: a wider argument (a 64-bit integer, a pointer, a handle) shows its
// low 32 bits, so "%x" of a handle above 4 GiB prints its low half. There is
// no floating point. %s of a null pointer prints "(null)"; %s of a number
// prints nothing; an unknown conversion character is copied as it is; a
// conversion without an argument takes 0.
//
// C varargs cannot tell a 32-bit argument from a 64-bit one, so arguments go
// through a type-safe front end: Format(buffer, size, format, args...)
// turns each argument into a FormatArg, and FormatArgs walks the format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace dvd {
namespace diag {

struct FormatArg {
  enum class Kind : uint8_t { kNumber, kText };
  Kind kind = Kind::kNumber;
  uint32_t number = 0;         // kNumber: the value; kText: the pointer's low 32 bits
  const char* text = nullptr;  // kText only; may be null
};

template <typename T>
FormatArg MakeArg(const T& value) {
  using D = std::decay_t<T>;
  FormatArg arg;
  if constexpr (std::is_same_v<D, char*> || std::is_same_v<D, const char*>) {
    arg.kind = FormatArg::Kind::kText;
    arg.text = value;
    arg.number = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
  } else if constexpr (std::is_null_pointer_v<D>) {
    arg.kind = FormatArg::Kind::kText;
  } else if constexpr (std::is_enum_v<D>) {
    arg.number = static_cast<uint32_t>(static_cast<std::underlying_type_t<D>>(value));
  } else if constexpr (std::is_integral_v<D>) {
    arg.number = static_cast<uint32_t>(value);
  } else if constexpr (std::is_pointer_v<D>) {
    arg.number = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
  } else {
    static_assert(!std::is_floating_point_v<D>, "no floating-point conversions");
    static_assert(std::is_pointer_v<D>, "format arguments are integers, pointers or texts");
  }
  return arg;
}

// Format into buffer (size bytes, terminator included): at most size - 1
// characters and always a terminator when size > 0. Return the number of
// characters written, without the terminator.
size_t FormatArgs(char* buffer, size_t size, const char* format, const FormatArg* args,
                  size_t count);

template <typename... Args>
size_t Format(char* buffer, size_t size, const char* format, const Args&... args) {
  const FormatArg list[sizeof...(Args) + 1] = {MakeArg(args)...};
  return FormatArgs(buffer, size, format, list, sizeof...(Args));
}

}  // namespace diag
}  // namespace dvd
