// The registry calls on top of the registry file (platform/registry_file.h).
//
// The file is $DOVADUVI_REGISTRY, or /etc/dovaduvi/registry.reg; a missing
// or unreadable file is an empty registry. It is read afresh each time a key
// is opened, and a key handle keeps the snapshot it was opened on. The file
// is never written: RegCreateKey opens a missing key as an empty key that
// lasts as long as its handle.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/objects.h"
#include "platform/registry_file.h"

namespace dvd {
namespace plat {

namespace {

using posix::Kind;

constexpr uint32_t kKeyQueryValue = 0x0001;
constexpr size_t kMaxFileBytes = 64u << 20;  // a registry file is a few lines

struct KeyObject : posix::Object {
  KeyObject(std::shared_ptr<const regfile::Registry> r, const regfile::Key* k, uint32_t a)
      : Object(Kind::kRegKey), registry(std::move(r)), key(k), access(a) {}
  const std::shared_ptr<const regfile::Registry> registry;
  const regfile::Key* const key;  // inside *registry; null: an empty key
  const uint32_t access;
};

std::string RegistryPath() {
  const char* env = std::getenv("DOVADUVI_REGISTRY");
  return (env != nullptr && env[0] != '\0') ? env : "/etc/dovaduvi/registry.reg";
}

std::shared_ptr<const regfile::Registry> Load() {
  std::string text;
  const int fd = posix::OpenRetrying(RegistryPath().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || text.size() + static_cast<size_t>(n) > kMaxFileBytes) break;
        text.append(buffer, static_cast<size_t>(n));
      }
    }
    ::close(fd);
  }
  return std::make_shared<const regfile::Registry>(regfile::Parse(text));
}

uint32_t OpenCommon(const char* path, uint32_t access, RegKey* out, bool create) {
  if (path == nullptr || out == nullptr) return kErrorInvalidParameter;
  std::shared_ptr<const regfile::Registry> registry = Load();
  const regfile::Key* key = registry->Find(path);
  if (key == nullptr && !create) return kErrorFileNotFound;
  Handle handle = posix::AddObject(std::make_shared<KeyObject>(registry, key, access));
  if (handle == nullptr) return kErrorNotEnoughMemory;
  *out = handle;
  return kErrorSuccess;
}

}  // namespace

uint32_t RegCreateKey(const char* path, uint32_t access, RegKey* key) {
  return OpenCommon(path, access, key, true);
}

uint32_t RegOpenKey(const char* path, uint32_t access, RegKey* key) {
  return OpenCommon(path, access, key, false);
}

uint32_t RegEnumKey(RegKey handle, uint32_t index, char* name, uint32_t* nameLength) {
  auto key = posix::Find<KeyObject>(handle, Kind::kRegKey);
  if (key == nullptr) return kErrorInvalidHandle;
  if ((key->access & kKeyEnumerateSubKeys) == 0) return kErrorAccessDenied;
  if (name == nullptr || nameLength == nullptr) return kErrorInvalidParameter;
  if (key->key == nullptr || index >= key->key->subkeys.size()) return kErrorNoMoreItems;
  const std::string& subkey = key->key->subkeys[index];
  if (subkey.size() + 1 > *nameLength) return kErrorMoreData;
  std::memcpy(name, subkey.c_str(), subkey.size() + 1);
  *nameLength = static_cast<uint32_t>(subkey.size());
  return kErrorSuccess;
}

uint32_t RegQueryValue(RegKey handle, const char* valueName, uint32_t* type, void* data,
                       uint32_t* dataSize) {
  auto key = posix::Find<KeyObject>(handle, Kind::kRegKey);
  if (key == nullptr) return kErrorInvalidHandle;
  if ((key->access & kKeyQueryValue) == 0) return kErrorAccessDenied;
  if (data != nullptr && dataSize == nullptr) return kErrorInvalidParameter;
  if (key->key == nullptr) return kErrorFileNotFound;
  const regfile::Value* value =
      regfile::FindValue(*key->key, valueName != nullptr ? valueName : "");
  if (value == nullptr) return kErrorFileNotFound;
  const uint32_t size = static_cast<uint32_t>(value->data.size());
  if (type != nullptr) *type = value->type;
  if (data != nullptr) {
    if (*dataSize < size) {
      *dataSize = size;
      return kErrorMoreData;
    }
    if (size != 0) std::memcpy(data, value->data.data(), size);
  }
  if (dataSize != nullptr) *dataSize = size;
  return kErrorSuccess;
}

uint32_t RegCloseKey(RegKey key) {
  return posix::RemoveObject(key, Kind::kRegKey) != nullptr ? kErrorSuccess : kErrorInvalidHandle;
}

}  // namespace plat
}  // namespace dvd
