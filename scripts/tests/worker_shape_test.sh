#!/usr/bin/env bash
# The playback device's workers stay short loops with one wait point:
#   worker_shape_test.sh DIR   no sleep in DIR's sources (tests aside) and no function there over
#                              100 lines
# The scan itself is checked first on sources made here: it must find what it is meant to find.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dir="$1"
limit=100
work="$(mktemp -d /tmp/tvv-worker-shape.XXXXXX)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

sleeps() { grep -nE 'sleep_for|sleep_until|usleep|nanosleep|Pa_Sleep' "$@" /dev/null; }
# "file:line name lines" for each function longer than the limit.
long_functions() { awk -f "$here/function_lengths.awk" "$@" | awk -v limit="$limit" '$3 > limit'; }

# A body of n lines (head and closing brace included) inside a namespace, with what a scan can
# trip on: comments, strings with braces, a lambda, an initialiser list, a one-line function.
make_source() {  # make_source FILE LINES
  {
    echo '#include <thread>'
    echo 'namespace a {'
    echo 'struct S { int x{0}; int Get() const { return x; } };'
    echo 'int Long(int v) {'
    for ((i = 0; i < $2 - 3; i++)); do echo '  v += 1;  // } a brace in a comment'; done
    echo '  auto f = [&] { return "}{"; };'
    echo '}'
    echo 'S::S() : x{1} {}'
    echo '}  // namespace a'
  } >"$1"
}
make_source "$work/at_limit.cpp" "$limit"
make_source "$work/over_limit.cpp" $((limit + 1))
printf 'void Wait() {\n  std::this_thread::sleep_for(std::chrono::milliseconds(5));\n}\n' >"$work/sleeps.cpp"
[ "$(awk -f "$here/function_lengths.awk" "$work/at_limit.cpp" | grep ' Long ')" = "$work/at_limit.cpp:4 Long $limit" ] ||
  fail "the scan measures a function of $limit lines: $(awk -f "$here/function_lengths.awk" "$work/at_limit.cpp")"
[ -z "$(long_functions "$work/at_limit.cpp")" ] || fail "a function of $limit lines passes"
[ -n "$(long_functions "$work/over_limit.cpp")" ] || fail "a function of $((limit + 1)) lines is found"
[ -n "$(sleeps "$work/sleeps.cpp")" ] || fail "a sleep_for is found"

# The device's sources.
mapfile -t sources < <(find "$dir" -path "$dir/tests" -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | sort)
[ "${#sources[@]}" -gt 0 ] || fail "no sources under $dir"
if found="$(sleeps "${sources[@]}")"; then
  fail "workers wait on a condition, not in a sleep:"
  echo "$found"
fi
if found="$(long_functions "${sources[@]}")" && [ -n "$found" ]; then
  fail "functions over $limit lines (split them into named steps):"
  echo "$found"
fi

echo "worker shape: $failures failed"
[ "$failures" -eq 0 ]
