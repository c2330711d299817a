/*
 * Turns the text of a .reg file into keys and values held in memory and answers lookups in them.
 * Parse decodes the text, cuts it into trimmed lines and walks them once, storing value lines in
 * the key of the latest accepted section header. Names and paths are folded to lower case both
 * when stored and when looked up, so the two sides must keep using the same folding. All keys sit
 * in one flat map by full path; the tree shape shows only in each key's subkeys list. A line that
 * cannot be read stores nothing and raises no error.
 */
#include "platform/registry_file.h"

#include <cstddef>
#include <cstring>

namespace dvd {
namespace plat {
namespace regfile {

namespace {

constexpr uint32_t kTypeSz = 1;
constexpr uint32_t kTypeBinary = 3;
constexpr uint32_t kTypeDword = 4;

// Folds ASCII letters only and ignores the locale. The bytes of multi-byte UTF-8 characters pass
// unchanged, so names that differ in the case of an accented letter stay different.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerText(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = Lower(c);
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && (IsBlank(text[end - 1]) || text[end - 1] == '\r')) --end;
  return text.substr(begin, end - begin);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The lead byte tells the length and each later byte carries six bits: 0xE9 becomes C3 A9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-16LE with a byte-order mark -> UTF-8; anything else as it is (less a
// UTF-8 byte-order mark).
std::string Decode(const std::string& text) {
  if (text.size() >= 2 && static_cast<uint8_t>(text[0]) == 0xFF &&
      static_cast<uint8_t>(text[1]) == 0xFE) {
    std::string out;
    // The bound i + 1 drops an odd byte at the end instead of reading past the text.
    for (size_t i = 2; i + 1 < text.size(); i += 2) {
      uint32_t unit = static_cast<uint8_t>(text[i]) | (static_cast<uint8_t>(text[i + 1]) << 8);
      if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < text.size()) {
        const uint32_t low =
            static_cast<uint8_t>(text[i + 2]) | (static_cast<uint8_t>(text[i + 3]) << 8);
        if (low >= 0xDC00 && low < 0xE000) {
          // Each half of a surrogate pair gives ten bits: D83D DE00 is 0x10000 + (0x3D << 10) +
          // 0x200 = 0x1F600. The extra step of i then passes over the low half.
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          i += 2;
        }
      }
      AppendUtf8(out, unit);
    }
    return out;
  }
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) return text.substr(3);
  return text;
}

// Trimming here is what lets later code test text[0] for the kind of line and text.back() for a
// continuation. A final newline gives one more, empty line, and so does an empty text.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(Trim(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// A quoted text with \\ and \" escapes starting at text[*pos] == '"'. On
// success *pos is just past the closing quote.
bool ParseQuoted(const std::string& text, size_t* pos, std::string* out) {
  size_t i = *pos;
  if (i >= text.size() || text[i] != '"') return false;
  ++i;
  out->clear();
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      if (next == '\\' || next == '"') {
        *out += next;
        i += 2;
        continue;
      }
    }
    *out += c;
    ++i;
  }
  return false;
}

// Nothing but blanks or a comment from pos on.
bool RestIsEmpty(const std::string& text, size_t pos) {
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  return pos == text.size() || text[pos] == ';';
}

// A comma-separated list of hex bytes; a line ending with a backslash goes
// on in the next line (*line moves on with it).
bool ParseHexList(const std::string& first, const std::vector<std::string>& lines, size_t* line,
                  std::vector<uint8_t>* out) {
  std::string text = first;
  // The pieces are joined before any byte is read. *line moves on even if the list is then
  // rejected, so the continuation lines are not read again as lines of their own. A backslash on
  // the very last line stays in the text and makes the list fail.
  while (!text.empty() && text.back() == '\\' && *line + 1 < lines.size()) {
    text.pop_back();
    ++*line;
    text += lines[*line];
  }
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i == text.size() || text[i] == ';') break;
    const int high = HexDigit(text[i]);
    if (high < 0) return false;
    int value = high;
    ++i;
    // A byte has one or two digits: "1,2" gives 01 02, while "012" fails because a third digit is
    // not a comma. An empty list and a trailing comma are both accepted.
    if (i < text.size() && HexDigit(text[i]) >= 0) {
      value = value * 16 + HexDigit(text[i]);
      ++i;
    }
    out->push_back(static_cast<uint8_t>(value));
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i < text.size() && text[i] == ',') {
      ++i;
    } else if (i < text.size() && text[i] != ';') {
      return false;
    }
  }
  return true;
}

// The key path of a section header's content, below HKEY_LOCAL_MACHINE;
// false for another root.
bool LocalMachinePath(const std::string& full, std::string* path) {
  // Without a backslash the whole text is the root name, so [HKLM] yields the empty path, which is
  // the root key.
  const size_t slash = full.find('\\');
  const std::string root = LowerText(full.substr(0, slash));
  if (root != "hkey_local_machine" && root != "hklm") return false;
  *path = slash == std::string::npos ? std::string() : full.substr(slash + 1);
  return true;
}

// One value line: "name"=data or @=data; a line that cannot be read leaves
// the key alone. A "-" as data removes the value.
void ParseValue(const std::vector<std::string>& lines, size_t* line, Key* key) {
  // The caller must pass a line that is not empty. The value is built in a local and stored only
  // at the end, so an early return leaves the key as it was.
  const std::string& text = lines[*line];
  size_t pos = 0;
  std::string name;
  if (text[0] == '@') {
    pos = 1;
  } else if (!ParseQuoted(text, &pos, &name)) {
    return;
  }
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  if (pos >= text.size() || text[pos] != '=') return;
  ++pos;
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  const std::string data = text.substr(pos);
  const std::string lowerData = LowerText(data);
  Value value;
  if (!data.empty() && data[0] == '"') {
    std::string str;
    size_t end = 0;
    if (!ParseQuoted(data, &end, &str) || !RestIsEmpty(data, end)) return;
    value.type = kTypeSz;
    value.data.assign(str.begin(), str.end());
    // The terminator counts as data: "abc" is stored as four bytes.
    value.data.push_back(0);
  } else if (lowerData.compare(0, 6, "dword:") == 0) {
    size_t i = 6;
    uint32_t number = 0;
    size_t digits = 0;
    while (i < data.size() && HexDigit(data[i]) >= 0) {
      number = number * 16 + static_cast<uint32_t>(HexDigit(data[i]));
      ++i;
      ++digits;
    }
    // The limit of eight digits also rejects every number that would have overflowed the 32 bits
    // above.
    if (digits == 0 || digits > 8 || !RestIsEmpty(data, i)) return;
    value.type = kTypeDword;
    // Low byte first: dword:00000011 is stored as 11 00 00 00.
    for (int b = 0; b < 4; ++b) value.data.push_back(static_cast<uint8_t>(number >> (8 * b)));
  } else if (lowerData.compare(0, 4, "hex:") == 0 || lowerData.compare(0, 4, "hex(") == 0) {
    // In both forms i must end on the colon, since the list is taken from i + 1. "hex:" has it at
    // 3; for "hex(7):" the digits stop at 5 and the step past ')' gives 6.
    size_t i = 3;
    uint32_t type = kTypeBinary;
    if (data[3] == '(') {
      type = 0;
      size_t digits = 0;
      for (i = 4; i < data.size() && HexDigit(data[i]) >= 0; ++i, ++digits) {
        type = type * 16 + static_cast<uint32_t>(HexDigit(data[i]));
      }
      if (digits == 0 || digits > 8 || i + 1 >= data.size() || data[i] != ')' ||
          data[i + 1] != ':') {
        return;
      }
      ++i;
    }
    if (!ParseHexList(data.substr(i + 1), lines, line, &value.data)) return;
    value.type = type;
  } else if (data == "-") {
    key->values.erase(LowerText(name));
    return;
  } else {
    return;
  }
  key->values[LowerText(name)] = std::move(value);
}

}  // namespace

std::string NormalizePath(const std::string& path) {
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      if (!out.empty()) out += '\\';
      out += LowerText(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

const Value* FindValue(const Key& key, const std::string& name) {
  auto found = key.values.find(LowerText(name));
  return found == key.values.end() ? nullptr : &found->second;
}

Registry::Registry() { keys_.emplace(std::string(), Key()); }

const Key* Registry::Find(const std::string& path) const {
  auto found = keys_.find(NormalizePath(path));
  return found == keys_.end() ? nullptr : &found->second;
}

// Each prefix of the path is looked up or added in turn: A\B visits "a", then "a\b". Map nodes do
// not move on insertion, so parent, and the reference returned, stay valid while more keys are
// added.
Key& Registry::Make(const std::string& path) {
  std::string normal;
  Key* parent = &keys_[std::string()];
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      const std::string component = path.substr(start, end - start);
      if (!normal.empty()) normal += '\\';
      normal += LowerText(component);
      auto inserted = keys_.emplace(normal, Key());
      // Only a newly added key is listed in its parent, which keeps the first spelling and
      // prevents duplicates when a section appears again.
      if (inserted.second) parent->subkeys.push_back(component);
      parent = &inserted.first->second;
    }
    start = end + 1;
  }
  return *parent;
}

Registry Parse(const std::string& raw) {
  Registry registry;
  const std::vector<std::string> lines = SplitLines(Decode(raw));
  Key* current = nullptr;  // null: values are passed over
  for (size_t line = 0; line < lines.size(); ++line) {
    const std::string& text = lines[line];
    if (text.empty() || text[0] == ';') continue;
    if (text[0] == '[') {
      // Cleared before the header is checked, so that values below a rejected section are dropped
      // and do not land in the section before it.
      current = nullptr;
      const size_t close = text.rfind(']');
      if (close == std::string::npos || !RestIsEmpty(text, close + 1)) continue;
      const std::string full = text.substr(1, close - 1);
      std::string path;
      // "[-...]" removes a key in an import; here such a section is ignored.
      if (full.empty() || full[0] == '-' || !LocalMachinePath(full, &path)) continue;
      current = &registry.Make(path);
      continue;
    }
    // ParseValue may move line to the last continuation line of a hex list, and the loop then goes
    // on after it. Other text, such as the REGEDIT4 line, matches no case and is passed over.
    if (current != nullptr && (text[0] == '"' || text[0] == '@')) ParseValue(lines, &line, current);
  }
  return registry;
}

}  // namespace regfile
}  // namespace plat
}  // namespace dvd
