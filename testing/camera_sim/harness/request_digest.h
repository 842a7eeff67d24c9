#pragma once
// The digest camera_sim logs for every request ("sha256"): tests compare it with the digest of
// the request they expect, so the log never needs the password.
#include <openssl/evp.h>

#include <cstdio>
#include <string>

inline std::string requestSha256Hex(const std::string &bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}
