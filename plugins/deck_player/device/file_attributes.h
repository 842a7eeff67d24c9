#pragma once
// Small named values kept beside a file without changing its bytes: the extended attributes
// "user." + name. Values and names are byte strings. Every operation answers a result code.
#include <string>
#include <vector>

namespace deck_player::FileAttributes {

enum Result : int {
  kSuccess = 0,
  kFileNotFound = -1,
  kPermissionDenied = -2,
  kNotSupported = -3,
  kBufferTooSmall = -4,
  kInvalidParameter = -5,
  kAttributeNotFound = -6,
  kUnknown = -7,
};

// The printed name of a result: "FILE_NOT_FOUND", ..., "UNKNOWN" for any other value.
const char* ResultName(int result);

// Checked forms: an empty path (or name) gives -5, a missing file -1.
int SetAttribute(const std::string& path, const std::string& name, const std::string& value);
// `value` is emptied first; a missing attribute gives -7.
int GetAttribute(const std::string& path, const std::string& name, std::string& value);
// The names without "user."; other namespaces are skipped. `names` is emptied first.
int ListAttributes(const std::string& path, std::vector<std::string>& names);
int RemoveAttribute(const std::string& path, const std::string& name);

// The steps without the argument checks. A value too large to store is a failed write (-7).
int WriteAttributeStream(const std::string& path, const std::string& name, const std::string& value);
// On failure `value` keeps what it held.
int ReadAttributeStream(const std::string& path, const std::string& name, std::string& value);
int EnumerateAttributeStreams(const std::string& path, std::vector<std::string>& names);
int DeleteAttributeStream(const std::string& path, const std::string& name);

}  // namespace deck_player::FileAttributes
