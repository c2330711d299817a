// The registry file: a text file in the REGEDIT4 / .reg syntax that stands in
// for HKEY_LOCAL_MACHINE on systems without a registry.
//
//   REGEDIT4
//   ; a comment
//   [HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\DOVADUVI\Parameters]
//   "DebugMode"=dword:00000011
//   "Name"="text with \\ and \" escapes"
//   "Bytes"=hex:01,02,ff
//   "Typed"=hex(7):41,00,00
//   @="the key's default value"
//
// Key paths and value names compare without regard to letter case; a key's
// subkeys are listed in the order in which they first appear in the file (a
// section also brings its parent keys into being). Only keys under
// HKEY_LOCAL_MACHINE (or HKLM) are kept. A later value of the same name
// replaces an earlier one. Lines that cannot be read are passed over. A file
// in UTF-16LE with a byte-order mark (as some editors save it) is read too.
//
// Pure logic, no OS calls: the POSIX registry calls read the file and look
// keys up here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dvd {
namespace plat {
namespace regfile {

struct Value {
  uint32_t type = 0;          // kRegSz, kRegDword, kRegBinary, or the N of hex(N)
  std::vector<uint8_t> data;  // kRegSz: the text with its terminator
};

struct Key {
  std::vector<std::string> subkeys;     // as first spelt, in order of appearance
  std::map<std::string, Value> values;  // by lower-case name ("" for @)
};

class Registry {
 public:
  Registry();  // holds the root key only
  // The key at path (backslash-separated, below HKEY_LOCAL_MACHINE; "" is
  // the root), or null when the file does not hold it.
  const Key* Find(const std::string& path) const;
  // The key at path, created with its parents when missing.
  Key& Make(const std::string& path);

 private:
  std::map<std::string, Key> keys_;  // by normalised path
};

// The value of key named name (without regard to letter case; "" for the
// default value), or null.
const Value* FindValue(const Key& key, const std::string& name);

// A key path in the form the registry compares: lower case, components
// joined by one backslash, no empty components.
std::string NormalizePath(const std::string& path);

// Read the text of a registry file.
Registry Parse(const std::string& text);

}  // namespace regfile
}  // namespace plat
}  // namespace dvd
