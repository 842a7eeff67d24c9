#!/usr/bin/env bash
# Builds the codec fuzzer with clang's libFuzzer, AddressSanitizer and UBSan (not part of the
# normal build, which uses GCC). Run it for a minute:
#   common/app_p2p_units/Classes/p2p/qv_p2p/fuzz/build.sh /tmp/qv_wire_fuzz
#   /tmp/qv_wire_fuzz -max_total_time=60 -max_len=1400
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
classes="$(cd "$here/../../.." && pwd)"
out="${1:-qv_wire_fuzz}"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$classes" \
  "$here/qv_wire_fuzz.cpp" \
  "$here"/../qv_wire_headers.cpp "$here"/../qv_wire_server.cpp "$here"/../qv_wire_peer.cpp \
  "$here"/../qv_cipher.cpp "$here"/../qv_config.cpp "$here"/../qv_dns_codec.cpp \
  -lcrypto -o "$out"
echo "$out"
