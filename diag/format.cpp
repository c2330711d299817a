/*
 * Expands a printf-like format into a bounded buffer, taking its values from an array of tagged
 * arguments. FormatArgs copies plain characters and gathers the flags, width and precision of each
 * conversion into a Spec. EmitInteger and EmitText turn the argument into characters, and Emit
 * pads them to the width. All output goes through one Out, which cuts a text that is too long and
 * still leaves room for its terminator.
 */
#include "diag/format.h"

namespace dvd {
namespace diag {

namespace {

// Appends to a bounded buffer; drops what does not fit.
class Out {
 public:
  Out(char* buffer, size_t size) : buffer_(buffer), capacity_(size == 0 ? 0 : size - 1) {}
  void Put(char c) {
    if (length_ < capacity_) buffer_[length_++] = c;
  }
  void Repeat(char c, size_t n) {
    // Stops once the buffer is full, so a huge width costs no more steps than the buffer has room
    // for.
    for (size_t i = 0; i < n && length_ < capacity_; ++i) buffer_[length_++] = c;
  }
  bool Full() const { return length_ >= capacity_; }
  // Terminate the text (the buffer holds at least one byte) and return its
  // length.
  size_t Finish() {
    buffer_[length_] = '\0';
    return length_;
  }

 private:
  char* buffer_;
  size_t capacity_;
  size_t length_ = 0;
};

struct Spec {
  bool left = false;
  bool zero = false;
  bool alternate = false;
  size_t width = 0;
  bool hasPrecision = false;
  size_t precision = 0;
};

// prefix, then zeros leading zeros, then body; padded to the width.
void Emit(Out& out, const Spec& spec, const char* prefix, size_t prefixLength, size_t zeros,
          const char* body, size_t bodyLength, bool numeric) {
  const size_t length = prefixLength + zeros + bodyLength;
  const size_t pad = spec.width > length ? spec.width - length : 0;
  // Zero padding gives way to left alignment and to a precision, as in C.
  const bool zeroPad = numeric && spec.zero && !spec.left && !spec.hasPrecision;
  if (!spec.left && !zeroPad) out.Repeat(' ', pad);
  for (size_t i = 0; i < prefixLength; ++i) out.Put(prefix[i]);
  // The zeros go between prefix and digits: "%06d" with -42 gives "-00042", and "%#06x" with 31
  // gives "0x001f".
  out.Repeat('0', zeroPad ? pad + zeros : zeros);
  for (size_t i = 0; i < bodyLength; ++i) out.Put(body[i]);
  if (spec.left) out.Repeat(' ', pad);
}

void EmitInteger(Out& out, const Spec& spec, uint32_t value, char type) {
  const bool isSigned = type == 'd' || type == 'i';
  const bool negative = isSigned && static_cast<int32_t>(value) < 0;
  // Negating in unsigned arithmetic also works for the lowest number: 0x80000000 gives 2147483648,
  // which a signed negation could not hold.
  uint32_t magnitude = negative ? 0u - value : value;
  const unsigned base = (type == 'x' || type == 'X') ? 16 : 10;
  const char* digits = type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";

  char reversed[16];
  size_t count = 0;
  // Zero leaves this loop without a digit; its single "0" comes from the minimum digit count
  // below.
  while (magnitude != 0) {
    reversed[count++] = digits[magnitude % base];
    magnitude /= base;
  }
  char body[16];
  for (size_t i = 0; i < count; ++i) body[i] = reversed[count - 1 - i];
  // Precision: at least that many digits (as in C, 0 with precision 0 prints
  // no digit).
  const size_t minDigits = spec.hasPrecision ? spec.precision : 1;
  const size_t zeros = minDigits > count ? minDigits - count : 0;

  char prefix[2];
  size_t prefixLength = 0;
  if (negative) {
    prefix[prefixLength++] = '-';
  } else if (spec.alternate && base == 16 && value != 0) {
    prefix[prefixLength++] = '0';
    prefix[prefixLength++] = type;
  }
  Emit(out, spec, prefix, prefixLength, zeros, body, count, true);
}

void EmitText(Out& out, const Spec& spec, const char* text) {
  size_t length = 0;
  // With a precision the scan stops at that many characters, so such a text need not be
  // terminated.
  const size_t limit = spec.hasPrecision ? spec.precision : static_cast<size_t>(-1);
  while (length < limit && text[length] != '\0') ++length;
  Emit(out, spec, nullptr, 0, 0, text, length, false);
}

size_t ReadNumber(const char*& p) {
  size_t value = 0;
  while (*p >= '0' && *p <= '9') {
    // The value stops growing once it reaches 100000, so it stays below 1000000 and cannot
    // overflow; further digits are still consumed.
    if (value < 100000) value = value * 10 + static_cast<size_t>(*p - '0');
    ++p;
  }
  return value;
}

}  // namespace

size_t FormatArgs(char* buffer, size_t size, const char* format, const FormatArg* args,
                  size_t count) {
  if (buffer == nullptr || size == 0) return 0;
  Out out(buffer, size);
  if (format == nullptr) return out.Finish();
  size_t next = 0;
  // Stands in for an argument when the format has more conversions than there are arguments, so
  // args is not read past count.
  const FormatArg none;
  const char* p = format;
  while (*p != '\0' && !out.Full()) {
    if (*p != '%') {
      out.Put(*p++);
      continue;
    }
    ++p;
    Spec spec;
    // Flags may come in any order and repeat. A leading 0 is taken here, so the width starts at
    // the first other digit: "%08x" sets the zero flag and a width of 8.
    for (;; ++p) {
      if (*p == '-') {
        spec.left = true;
      } else if (*p == '0') {
        spec.zero = true;
      } else if (*p == '#') {
        spec.alternate = true;
      } else {
        break;
      }
    }
    spec.width = ReadNumber(p);
    if (*p == '.') {
      ++p;
      spec.hasPrecision = true;
      spec.precision = ReadNumber(p);
    }
    while (*p == 'l' || *p == 'h') ++p;
    const char type = *p;
    // A format that ends inside a conversion drops the unfinished part.
    if (type == '\0') break;
    ++p;
    switch (type) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X': {
        const FormatArg& arg = next < count ? args[next] : none;
        ++next;
        EmitInteger(out, spec, arg.number, type);
        break;
      }
      case 'c':
      case 'C': {
        const FormatArg& arg = next < count ? args[next] : none;
        ++next;
        const char c = static_cast<char>(arg.number & 0xFF);
        // A zero character would end the text: it is left out.
        Emit(out, spec, nullptr, 0, 0, &c, c == '\0' ? 0 : 1, false);
        break;
      }
      case 's':
      case 'S': {
        const FormatArg& arg = next < count ? args[next] : none;
        ++next;
        // The kind is checked before the text is used: a number given to "%s" prints as an empty
        // text, padded to the width.
        if (arg.kind == FormatArg::Kind::kText) {
          EmitText(out, spec, arg.text != nullptr ? arg.text : "(null)");
        } else {
          EmitText(out, spec, "");
        }
        break;
      }
      default:  // "%%" and unknown conversions: the character itself
        // Takes no argument, so the conversions that follow keep their places.
        out.Put(type);
        break;
    }
  }
  return out.Finish();
}

}  // namespace diag
}  // namespace dvd
