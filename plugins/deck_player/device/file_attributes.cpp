/*
 * Stores, reads, lists and removes small named values in the extended attributes of a file, and
 * turns errno into result codes. The checked calls run Check first and then the matching stream
 * call, which talks to the system; the stream calls can also be used directly, as the dual-sensor
 * cache does. No state is kept between calls. Names get their prefix from Key on the way in and
 * lose it again on listing. Reads and listings ask for the size, then fetch, and try again if the
 * data grew in between.
 */
#include "file_attributes.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

namespace deck_player::FileAttributes {

namespace {

constexpr char kPrefix[] = "user.";
// This is 5, as sizeof also counts the terminating zero.
constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;

std::string Key(const std::string& name) { return kPrefix + name; }

int OpenError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return kFileNotFound;
    case EACCES:
    case EPERM:
      return kPermissionDenied;
    case ENOTSUP:
      return kNotSupported;
    default:
      return kUnknown;  // ENODATA (no such attribute), E2BIG, ENOSPC, ERANGE, ...
  }
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Tests the arguments before touching the file; a null name means the call takes none. Any failure
// of stat counts as missing, so an unreachable directory also gives kFileNotFound.
int Check(const std::string& path, const std::string* name) {
  if (path.empty() || (name && name->empty())) return kInvalidParameter;
  if (!FileExists(path)) return kFileNotFound;
  return kSuccess;
}

}  // namespace

const char* ResultName(int result) {
  switch (result) {
    case kSuccess:
      return "SUCCESS";
    case kFileNotFound:
      return "FILE_NOT_FOUND";
    case kPermissionDenied:
      return "PERMISSION_DENIED";
    case kNotSupported:
      return "NOT_SUPPORTED";
    case kBufferTooSmall:
      return "BUFFER_TOO_SMALL";
    case kInvalidParameter:
      return "INVALID_PARAMETER";
    case kAttributeNotFound:
      return "ATTRIBUTE_NOT_FOUND";
    default:
      return "UNKNOWN";
  }
}

int WriteAttributeStream(const std::string& path, const std::string& name, const std::string& value) {
  // Flags of 0 create the attribute or replace it. The size is passed along, so values may contain
  // zero bytes.
  if (::setxattr(path.c_str(), Key(name).c_str(), value.data(), value.size(), 0) == 0) return kSuccess;
  return OpenError(errno);
}

int ReadAttributeStream(const std::string& path, const std::string& name, std::string& value) {
  const std::string key = Key(name);
  // The value may grow between the size query and the read: ask again then.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = ::getxattr(path.c_str(), key.c_str(), nullptr, 0);
    if (size < 0) return OpenError(errno);
    if (uint64_t(size) > 4294967295ull) return kBufferTooSmall;
    // Has to return here: a second call with a size of 0 would be another size query, not a read.
    if (size == 0) {
      value.clear();
      return kSuccess;
    }
    std::string buffer(size_t(size), '\0');
    const ssize_t got = ::getxattr(path.c_str(), key.c_str(), buffer.data(), buffer.size());
    if (got >= 0) {
      // The value may also have shrunk since the query.
      buffer.resize(size_t(got));
      value = std::move(buffer);
      return kSuccess;
    }
    if (errno != ERANGE) return OpenError(errno);
  }
  return kUnknown;
}

int EnumerateAttributeStreams(const std::string& path, std::vector<std::string>& names) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
    if (size < 0) return OpenError(errno);
    if (size == 0) return kSuccess;
    std::string buffer(size_t(size), '\0');
    const ssize_t got = ::listxattr(path.c_str(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == ERANGE) continue;
      return OpenError(errno);
    }
    size_t at = 0;
    // Names come as one run of zero-terminated strings. With "user.a" followed by "security.b",
    // the first entry gives "a" and the next starts at 7, where the prefix test drops it.
    while (at < size_t(got)) {
      const size_t end = buffer.find('\0', at);
      const std::string entry = buffer.substr(at, end == std::string::npos ? end : end - at);
      if (entry.size() > kPrefixLength && entry.compare(0, kPrefixLength, kPrefix) == 0)
        names.push_back(entry.substr(kPrefixLength));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return kSuccess;
  }
  return kUnknown;
}

int DeleteAttributeStream(const std::string& path, const std::string& name) {
  if (::removexattr(path.c_str(), Key(name).c_str()) == 0) return kSuccess;
  return OpenError(errno);
}

int SetAttribute(const std::string& path, const std::string& name, const std::string& value) {
  if (const int checked = Check(path, &name); checked != kSuccess) return checked;
  return WriteAttributeStream(path, name, value);
}

int GetAttribute(const std::string& path, const std::string& name, std::string& value) {
  if (const int checked = Check(path, &name); checked != kSuccess) return checked;
  // Needed because a failed read leaves `value` as it was. A failed check returns earlier and does
  // not clear it.
  value.clear();
  return ReadAttributeStream(path, name, value);
}

int ListAttributes(const std::string& path, std::vector<std::string>& names) {
  if (const int checked = Check(path, nullptr); checked != kSuccess) return checked;
  names.clear();
  return EnumerateAttributeStreams(path, names);
}

int RemoveAttribute(const std::string& path, const std::string& name) {
  if (const int checked = Check(path, &name); checked != kSuccess) return checked;
  return DeleteAttributeStream(path, name);
}

}  // namespace deck_player::FileAttributes
