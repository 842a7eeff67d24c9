#!/usr/bin/env bash
# The project's own scripts, driven with stand-in commands on PATH:
#   scripts_test.sh bootstrap   one package query, only the missing packages installed, a compact
#                               build log that keeps warnings and the build's exit status
#   scripts_test.sh test        CTest's summary line, the exit status, the ten slowest tests and
#                               the build's warnings
#   scripts_test.sh fuzz        each target's figures; a target that stops on its seeds, or finds
#                               a crash, fails the run, each said as what it is
#   scripts_test.sh demo-alerts FAKE_CLOUD CAMERA_SIM   the demo's alerts: a seed the fake cloud
#                               takes, alerts of today, last night and each day of two weeks back,
#                               newest first, with pictures and clips of their camera's own picture
#   scripts_test.sh demo-clips FAKE_CLOUD CAMERA_SIM    the demo's clips and card, served by the fake
#                               cloud, and the card search's moments
#   scripts_test.sh demo-midnight FAKE_CLOUD CAMERA_SIM the demo world made just after and before
#                               midnight, on both sides of UTC: today as full as at noon
#   scripts_test.sh include-loops            folders that include each other round a loop are
#                               found and named with the includes that close it; tests are left out
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d /tmp/tvv-scripts-test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check "what" command...
  local what="$1"
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# http METHOD PATH [BODY] [TOKEN]: one request to the fake cloud on $port; prints the body.
http() {
  local method="$1" path="$2" body="${3:-}" token="${4:-}"
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  {
    printf '%s %s HTTP/1.0\r\nHost: 127.0.0.1\r\n' "$method" "$path"
    [ -z "$token" ] || printf 'Authorization: Bearer %s\r\n' "$token"
    printf 'Content-Type: application/json\r\nContent-Length: %s\r\n\r\n%s' "${#body}" "$body"
  } >&3
  LC_ALL=C sed '1,/^\r$/d' <&3
  exec 3<&-
}

stubs() {
  mkdir -p "$work/bin"
  # dpkg-query: every package named is installed except those in $MISSING.
  cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$STUB_LOG.dpkg"
for p in "$@"; do
  case "$p" in -*) continue ;; esac
  [[ " $MISSING " == *" $p "* ]] || echo "$p install ok installed"
done
STUB
  cat >"$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$STUB_LOG.apt"
STUB
  cat >"$work/bin/sudo" <<'STUB'
#!/usr/bin/env bash
exec "$@"
STUB
  # cmake --build: 300 steps with one warning in the middle, then $CMAKE_RC.
  cat >"$work/bin/cmake" <<'STUB'
#!/usr/bin/env bash
for i in $(seq 300); do
  echo "[$i/300] Building CXX object step$i.o"
  [ "$i" = 150 ] && echo "step150.cpp:3:1: warning: something to look at"
done
exit "${CMAKE_RC:-0}"
STUB
  chmod +x "$work/bin/"*
}

case "${1:-}" in
  bootstrap)
    stubs
    mkdir -p "$work/build"
    touch "$work/build/build.ninja"
    export PATH="$work/bin:$PATH" BUILD_DIR="$work/build" STUB_LOG="$work/log"
    out="$(MISSING="" "$here/scripts/bootstrap" 2>&1)"
    rc=$?
    check "a build with nothing to install exits 0" test "$rc" = 0
    check "one package query for the whole list" test "$(wc -l <"$work/log.dpkg")" = 1
    check "nothing installed when nothing is missing" test ! -e "$work/log.apt"
    check "the build's progress is a few lines, not 300" test "$(wc -l <<<"$out")" -le 5
    check "a warning is shown after its step" grep -qzF $'[150/300] Building CXX object step150.o\nstep150.cpp:3:1: warning' <<<"$out"
    check "the last step is shown" grep -qxF "[300/300] Building CXX object step300.o" <<<"$out"
    check "the warning is kept with its step" grep -q "warning: something" "$work/build/step-output/Building CXX object step150.o"
    check "steps that printed nothing leave nothing" test "$(ls "$work/build/step-output" | wc -l)" = 1

    rm -f "$work/log."*
    out="$(MISSING="xauth ccache" CMAKE_RC=1 "$here/scripts/bootstrap" 2>&1)"
    rc=$?
    check "a failed build fails bootstrap" test "$rc" != 0
    check "only the missing packages are installed" grep -qE -- "install .* ccache xauth$" "$work/log.apt"
    check "one package query again" test "$(wc -l <"$work/log.dpkg")" = 1
    ;;
  test)
    # A tiny CTest folder stands in for the build: one test passes, one fails.
    mkdir -p "$work/build"
    cat >"$work/build/CTestTestfile.cmake" <<'CT'
add_test(quick_one /bin/true)
add_test(broken_one /bin/false)
CT
    out="$(TVV_IN_NETNS=1 BUILD_DIR="$work/build" "$here/scripts/test" 2>&1)"
    rc=$?
    check "a failing test fails scripts/test" test "$rc" != 0
    check "CTest's summary line is printed" grep -qE "50% tests passed, 1 tests failed out of 2" <<<"$out"
    check "the failed test is named" grep -q "broken_one" <<<"$out"
    check "the slowest tests are listed" grep -qA2 "^Ten slowest tests" <<<"$out"
    check "CTest's log is kept" grep -q "quick_one .* Passed" "$work/build/Testing/ctest.log"
    out="$(TVV_IN_NETNS=1 BUILD_DIR="$work/build" "$here/scripts/test" -R quick 2>&1)"
    rc=$?
    check "a passing run exits 0" test "$rc" = 0
    check "CTest's summary line for a passing run" grep -q "100% tests passed, 0 tests failed out of 1" <<<"$out"
    # A passing run of many tests: the slowest list is cut from more than a pipe can hold.
    mkdir -p "$work/many"
    name="a_test_$(printf 'x%.0s' $(seq 200))"
    for i in $(seq 400); do echo "add_test(${name}_$i /bin/true)"; done >"$work/many/CTestTestfile.cmake"
    out="$(TVV_IN_NETNS=1 BUILD_DIR="$work/many" "$here/scripts/test" 2>&1)"
    rc=$?
    check "a passing run of many tests exits 0" test "$rc" = 0
    check "and lists its slowest tests" grep -qA10 "^Ten slowest tests" <<<"$out"
    # A warning the build printed (kept per build step by scripts/bootstrap) fails the run.
    mkdir -p "$work/build/step-output"
    echo "x.cpp:1:1: warning: unused variable" >"$work/build/step-output/Building CXX object x.o"
    out="$(TVV_IN_NETNS=1 BUILD_DIR="$work/build" "$here/scripts/test" -R quick 2>&1)"
    rc=$?
    check "a compiler warning fails scripts/test" test "$rc" != 0
    check "the warning is shown" grep -q "^x.cpp:1:1: warning: unused variable" <<<"$out"
    check "the tests' summary is still printed" grep -q "100% tests passed" <<<"$out"
    # --sanitize: the sanitizers' options reach every test (a report stops the test).
    rm -rf "$work/build/step-output"
    cat >"$work/build/CTestTestfile.cmake" <<'CT'
add_test(sanitizer_options /bin/sh -c "case \"$ASAN_OPTIONS/$UBSAN_OPTIONS\" in *halt_on_error=1*/*halt_on_error=1*) exit 0;; esac; exit 1")
CT
    out="$(TVV_IN_NETNS=1 BUILD_DIR="$work/build" "$here/scripts/test" --sanitize 2>&1)"
    rc=$?
    check "--sanitize hands the sanitizers' options to the tests" test "$rc" = 0
    check "--sanitize is not taken for a CTest argument" grep -q "100% tests passed, 0 tests failed out of 1" <<<"$out"
    ;;
  fuzz)
    # Stand-in fuzz targets: one that fuzzes for its time, one that stops on a seed (it never
    # reaches INITED), one that fuzzes and then finds a crash.
    mkdir -p "$work/fuzz" "$work/seeds"
    touch "$work/seeds/a"
    cat >"$work/fuzz/good" <<'STUB'
#!/usr/bin/env bash
echo "#2	INITED cov: 40 ft: 50 corp: 1/1b exec/s: 0 rss: 30Mb"
prefix="${3#-artifact_prefix=}"
touch "${prefix}slow-unit-1"
echo "#1000	DONE   cov: 77 ft: 90 corp: 12/300b lim: 4 exec/s: 500 rss: 31Mb"
STUB
    cat >"$work/fuzz/stops" <<'STUB'
#!/usr/bin/env bash
echo "runtime error: applying zero offset to null pointer"
exit 1
STUB
    cat >"$work/fuzz/crashes" <<'STUB'
#!/usr/bin/env bash
echo "#2	INITED cov: 40 ft: 50 corp: 1/1b exec/s: 0 rss: 30Mb"
prefix="${3#-artifact_prefix=}"
touch "${prefix}crash-1"
exit 1
STUB
    chmod +x "$work/fuzz/"*
    list() { for n in "$@"; do printf '%s\t%s\t%s\t%s\n' "$n" "$work/fuzz/$n" "$work/seeds" "$work/none"; done; }
    list good >"$work/fuzz_targets.txt"
    out="$(TVV_IN_NETNS=1 FUZZ_BUILD_DIR="$work" "$here/scripts/fuzz" 1 2>&1)"
    rc=$?
    check "a target that fuzzed its time passes" test "$rc" = 0
    check "its figures are shown" grep -q "DONE   cov: 77" <<<"$out"
    check "an input that merely ran long is noted, not a failure" grep -q "1 slow input(s) kept" <<<"$out"
    list good stops crashes >"$work/fuzz_targets.txt"
    out="$(TVV_IN_NETNS=1 FUZZ_BUILD_DIR="$work" "$here/scripts/fuzz" 1 2>&1)"
    rc=$?
    check "a target that stops on its seeds fails the run" test "$rc" != 0
    check "it is said to have never fuzzed" grep -q "!! stops stopped on its seeds and never fuzzed" <<<"$out"
    check "a crash found while fuzzing is said as one" grep -q "!! crashes: 1 input(s)" <<<"$out"
    out="$(TVV_IN_NETNS=1 FUZZ_BUILD_DIR="$work" "$here/scripts/fuzz" 1 good 2>&1)"
    rc=$?
    check "a target named alone runs alone" test "$rc" = 0
    check "and the others do not" test -z "$(grep -e '== stops' -e '== crashes' <<<"$out")"
    ;;
  demo-alerts)
    fake_cloud="$2"
    export CAMERA_SIM="$3"
    seed="$("$here/scripts/demo-alerts" "$here/scripts/demo-seed.json" "$work/world")"
    check "the seed is written where asked" test "$seed" = "$work/world/demo-seed.json"
    check "no part file is left" test -z "$(find "$work/world" -name '*.part' -o -name '*.h264' -o -name '*.stills')"
    today="$(date -u +%Y-%m-%d)"
    yesterday="$(date -u -d yesterday +%Y-%m-%d)"
    check "alerts of today" grep -q "\"created_at\":\"$today" "$seed"
    check "alerts of yesterday" grep -q "\"created_at\":\"$yesterday" "$seed"
    # Every range a report offers has alerts: last night (9pm to 6am, local) and each of the 14 days.
    times="$(grep -o '"created_at":"[^"]*"' "$seed" | cut -d'"' -f4)"
    night_from="$(date -d "$(date -d '12:00 yesterday' +%Y-%m-%d) 21:00" +%s)"
    night_to="$(date -d "$(date +%Y-%m-%d) 06:00" +%s)"
    at_night=0
    for at in $times; do
      at="$(date -d "$at" +%s)"
      if ((at >= night_from && at < night_to)); then at_night=$((at_night + 1)); fi
    done
    check "alerts of last night ($at_night)" test "$at_night" -gt 0
    for back in $(seq 2 14); do
      day="$(date -d "12:00 $back days ago" +%Y-%m-%d)"
      check "an alert on $day" grep -q "^$day" <<<"$(for at in $times; do date -d "$at" +%Y-%m-%d; done)"
    done
    check "the alerts are listed newest first" test "$times" = "$(sort -r <<<"$times")"
    # Each picture is its camera's: a moment of its own clip, a JPEG of a camera's size.
    first="$(grep -o '"alerts/demo-1.jpg":{[^}]*}' "$seed" | grep -o '"file":"[^"]*"' | cut -d'"' -f4)"
    check "the first alert's picture is its camera's ($first)" grep -q 'camera-TEST-10000001-PRKBR-[0-9]*s.jpg$' <<<"$first"
    check "a camera's size" test "$(ffprobe -v error -show_entries stream=width,height -of csv=p=0 "$first")" = "1280,720"
    # camera_sim's own first picture of Front door: the stills of Front door are that picture, not
    # another camera's (each is tinted its own colour).
    "$CAMERA_SIM" --make-clip "$work/front.h264" --video-codec h264 --size 1280x720 --fps 15 --seconds 1 \
      --picture natural --device-id TEST-10000001-PRKBR --annexb
    psnr() {  # PICTURE: its colour's likeness to Front door's own first picture, in whole dB
      ffmpeg -nostdin -v info -i "$1" -f h264 -i "$work/front.h264" -frames:v 1 -lavfi psnr -f null - 2>&1 |
        grep -o ' u:[0-9.]*' | cut -d: -f2 | cut -d. -f1
    }
    own="$(psnr "$work/world/media/camera-TEST-10000001-PRKBR-0s.jpg")"
    check "Front door's picture is camera_sim's Front door ($own dB)" test "${own:-0}" -ge 35
    for serial in TEST-10000002-BBDNB TEST-20000001-REPRR TEST-20000002-NRAUV; do
      other="$(psnr "$work/world/media/camera-$serial-0s.jpg")"
      check "and $serial's is not ($other dB)" test "${other:-99}" -lt 30
    done
    check "an alert's clip is its camera's" grep -q '"alerts/TEST-10000001-PRKBR.mp4":{"contentType":"video/mp4","file":"[^"]*camera-TEST-10000001-PRKBR.mp4"' "$seed"
    check "alerts name their clip" test "$(grep -o '"video_key":"alerts/[^"]*"' "$seed" | wc -l)" = "$(wc -w <<<"$times")"
    # Without camera_sim nothing is made: no seed naming pictures that are not there.
    out="$(CAMERA_SIM="$work/none" "$here/scripts/demo-alerts" "$here/scripts/demo-seed.json" "$work/bare" 2>&1)"
    rc=$?
    check "a missing camera_sim fails the demo's start" test "$rc" != 0
    check "and says so" grep -q "camera_sim is missing" <<<"$out"
    check "and writes no seed" test ! -e "$work/bare/demo-seed.json"
    # The seed's own dates follow today: every plan renews after today, cameras seen within a day.
    now="$(date +%s)"
    renewals="$(grep -o '"current_period_end": *"[^"]*"' "$seed" | cut -d'"' -f4)"
    check "every demo account has a plan" test "$(wc -l <<<"$renewals")" = "$(grep -c '"email":' "$seed")"
    for renews in $renewals; do
      check "the plan renews after today ($renews)" test "$(date -d "$renews" +%s)" -gt "$now"
    done
    for at in $(grep -o '"lastSeen": *"[^"]*"' "$seed" | cut -d'"' -f4); do
      check "a camera last seen $at, within the last day" \
        test "$(date -d "$at" +%s)" -le "$now" -a "$(date -d "$at" +%s)" -gt $((now - 86400))
    done
    check "the base seed's order of sightings is kept" test "$(grep -o '"lastSeen": *"[^"]*"' "$seed" |
      cut -d'"' -f4 | sort | head -n 1)" = "$(grep -o '"lastSeen": *"[^"]*"' "$seed" | sed -n 3p | cut -d'"' -f4)"
    # Each time stays on its local day at any hour (just after midnight, at noon, just before
    # midnight), on either side of UTC, and never after now.
    source "$here/scripts/demo-ages"
    for zone in UTC Pacific/Auckland America/New_York; do
      for since in 0 300 43200 86340; do
        now=$(($(TZ=$zone date -d "2026-06-17 00:00" +%s) + since))
        for minutes in 4 240 1500 1900 2900; do
          at="$(TZ=$zone demo_time "$now" "$minutes" 461)"
          check "$minutes minutes ago at second $since of the day in $zone stays $((minutes / 1440)) days back" \
            test "$(TZ=$zone date -d "@$at" +%Y-%m-%d)" = "$(TZ=$zone date -d "2026-06-17 12:00 $((minutes / 1440)) days ago" +%Y-%m-%d)" -a "$at" -le "$now"
        done
      done
    done
    "$fake_cloud" --port 0 --seed "$seed" >"$work/cloud.out" 2>&1 &
    cloud=$!
    port=""
    for _ in $(seq 100); do
      port="$(sed -n '1s/^listening on http:\/\/127.0.0.1://p' "$work/cloud.out")"
      [ -n "$port" ] && break
      kill -0 "$cloud" 2>/dev/null || break
      sleep 0.1
    done
    check "the fake cloud takes the seed" test -n "$port"
    if [ -n "$port" ]; then
      exec 3<>"/dev/tcp/127.0.0.1/$port"
      printf 'GET /v2/media?key=alerts/demo-1.jpg HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
      cat <&3 >"$work/media.http"
      exec 3<&-
      check "a picture is served" grep -qa "^HTTP/1.[01] 200" "$work/media.http"
      check "as JPEG" grep -qai "^content-type: image/jpeg" "$work/media.http"
      # The body starts after the blank line with the JPEG start marker.
      check "with the made picture's bytes" test "$(LC_ALL=C sed -n '/^\r$/{n;p;q}' "$work/media.http" |
        head -c 2 | od -An -tx1 | tr -d ' ')" = ffd8
    fi
    kill "$cloud" 2>/dev/null
    wait "$cloud" 2>/dev/null
    ;;
  demo-clips)
    fake_cloud="$2"
    export CAMERA_SIM="$3"
    seed="$("$here/scripts/demo-alerts" "$here/scripts/demo-seed.json" "$work/world")"
    seed="$("$here/scripts/demo-clips" "$seed" "$work/world")"
    check "the seed is written where asked" test "$seed" = "$work/world/demo-seed-clips.json"
    check "no part file is left" test -z "$(find "$work/world" -name '*.part')"
    check "clips of today" grep -q "\"occurred_at\":\"$(date -u +%Y-%m-%d)" "$seed"
    check "a memory card of today" grep -q "\"days\":\[\"$(date +%Y%m%d)\"" "$seed"
    check "the alerts stay" grep -q '"alerts/demo-1.jpg"' "$seed"
    "$fake_cloud" --port 0 --seed "$seed" >"$work/cloud.out" 2>&1 &
    cloud=$!
    port=""
    for _ in $(seq 100); do
      port="$(sed -n '1s/^listening on http:\/\/127.0.0.1://p' "$work/cloud.out")"
      [ -n "$port" ] && break
      kill -0 "$cloud" 2>/dev/null || break
      sleep 0.1
    done
    check "the fake cloud takes the seed" test -n "$port"
    if [ -n "$port" ]; then
      exec 3<>"/dev/tcp/127.0.0.1/$port"
      printf 'GET /v2/media?key=clips/TEST-10000001-PRKBR.mp4 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
      cat <&3 >"$work/clip.http"
      exec 3<&-
      check "a clip is served" grep -qa "^HTTP/1.[01] 200" "$work/clip.http"
      check "as MP4" grep -qai "^content-type: video/mp4" "$work/clip.http"
      check "with the made clip's bytes" grep -qa "ftyp" "$work/clip.http"
      # The clip's stated length is the length of its pictures: 10 s of 15 pictures each.
      LC_ALL=C sed '1,/^\r$/d' "$work/clip.http" >"$work/clip.mp4"
      check "the clip says 10 s" test "$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/clip.mp4" |
        cut -d. -f1)" = 10
      check "and holds 150 pictures" test "$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets \
        -of csv=p=0 "$work/clip.mp4")" = 150
      # Signed in as the demo account: every segment of the card's days can be played.
      token="$(http POST /v2/auth/login '{"email":"demo@tarnwick.test","password":"wall-demo-2026"}' |
        grep -o '"access_token":"[^"]*"' | cut -d'"' -f4)"
      check "the demo account signs in" test -n "$token"
      # "As one" on Front door: the cloud's reel of a day of its clips is a video of all of them.
      day="$(grep -o '"vuid":"TEST-10000001-PRKBR","occurred_at":"[0-9-]*' "$seed" | head -n 1 | cut -d'"' -f8)"
      reel="$(http POST /v2/recording/TEST-10000001-PRKBR/day-reel "{\"date\":\"$day\"}" "$token")"
      key="$(grep -o '"video_key":"[^"]*"' <<<"$reel" | cut -d'"' -f4)"
      count="$(grep -o '"clips":[0-9]*' <<<"$reel" | cut -d: -f2)"
      check "a day reel is named ($reel)" test -n "$key" -a -n "$count"
      http GET "/v2/media?key=$key" >"$work/reel.mp4"
      check "the reel is $count clips of 10 s" test "$(ffprobe -v error -show_entries format=duration -of csv=p=0 \
        "$work/reel.mp4" | cut -d. -f1)" = "$((count * 10))"
      files=""
      for day in "$(date +%Y%m%d)" "$(date -d '-1 day' +%Y%m%d)"; do
        files+="$(http GET "/v2/streams/cam-1/sd/day?date=$day" "" "$token" | grep -o '"file":"[^"]*"' | cut -d'"' -f4) "
      done
      check "the card's days hold segments" test "$(wc -w <<<"$files")" -ge 5
      unplayable=""
      for file in $files; do
        http POST /v2/streams/cam-1/sd/play "{\"file\":\"$file\",\"offset\":0.0,\"seconds\":0}" "$token" |
          grep -q '"playlist":"/v2/sd-relay/' || unplayable+=" $file"
      done
      check "every segment on the card plays (not:$unplayable)" test -z "$unplayable"
      # The card search answers what is asked: a parcel today, a dog yesterday evening, no dog today;
      # and what the search field suggests ("A person at the gate, a white car, a delivery…") finds
      # something on the newest day, the one the page opens.
      for ask in "$(date +%Y%m%d)||a parcel|A person leaves a parcel by the door." \
        "$(date -d '12:00 yesterday' +%Y%m%d)|18:00|any dogs?|A person walks a dog past the door." \
        "$(date +%Y%m%d)||a dog|" \
        "$(date +%Y%m%d)||A person at the gate|A person walks up to the door and waits." \
        "$(date +%Y%m%d)||a white car|A white car drives past the door." \
        "$(date +%Y%m%d)||a delivery|A person leaves a parcel by the door."; do
        IFS='|' read -r date from query note <<<"$ask"
        id="$(http POST /v2/alerts/card-search "{\"camera\":\"TEST-10000001-PRKBR\",\"date\":\"$date\",\"from\":\"$from\",\"to\":\"\",\"query\":\"$query\"}" "$token" |
          grep -o '"id":"[^"]*"' | cut -d'"' -f4)"
        http GET "/v2/alerts/card-search/$id" "" "$token" >/dev/null
        found="$(http GET "/v2/alerts/card-search/$id" "" "$token" | grep -o '"note":"[^"]*"' | cut -d'"' -f4)"
        if [ -n "$note" ]; then
          check "the card search for \"$query\" on $date finds \"$note\"" grep -qxF "$note" <<<"$found"
        else
          check "the card search for \"$query\" on $date finds nothing" test -z "$found"
        fi
      done
    fi
    kill "$cloud" 2>/dev/null
    wait "$cloud" 2>/dev/null
    # Far from UTC, a card day's segments still begin at that day's local midnight and keep their
    # wall-clock times.
    zone=Pacific/Auckland
    zoned="$(TZ=$zone "$here/scripts/demo-clips" "$work/world/demo-seed.json" "$work/world")"
    for back in 0 1; do
      day="$(TZ=$zone date -d "-$back day" +%Y%m%d)"
      starts="$(grep -o "\"file\":\"/sd/$back-[0-9]*.ts\",\"start\":\"[^\"]*\"" "$zoned" | cut -d'"' -f8)"
      first="$(head -n 1 <<<"$starts")"
      check "the card day $day begins at its local midnight in $zone ($first)" \
        test "$(TZ=$zone date -d "$first" +%Y%m%d%H%M%S)" = "${day}000000"
    done
    # Started in the first hours after midnight, today's card holds nothing later than the clock,
    # and its search finds no moment still to come; later in the day the card keeps its own times.
    # A zone of the right offset puts the local clock at the hour asked.
    utc=$(($(date -u +%s) % 86400))
    for clock in 00:05 00:40 01:20 12:00; do
      want=$((10#${clock%:*} * 3600 + 10#${clock#*:} * 60))
      off=$((((want - utc) % 86400 + 86400) % 86400 / 60))
      zone="DEMO-$((off / 60)):$(printf %02d $((off % 60)))"
      zoned="$(TZ=$zone "$here/scripts/demo-clips" "$work/world/demo-seed.json" "$work/world")"
      now="$(date +%s)"
      today="$(TZ=$zone date +%Y-%m-%d)"
      late=""
      while IFS=, read -r start seconds; do
        (($(date -d "$start" +%s) + seconds <= now)) || late+=" $start+${seconds}s"
      done < <(grep -o '"file":"/sd/0-[0-9]*.ts","start":"[^"]*","seconds":[0-9]*' "$zoned" |
        sed 's/.*"start":"\([^"]*\)","seconds":\([0-9]*\)/\1,\2/')
      check "at $clock today's card ends by then (not:$late)" test -z "$late"
      for at in $(grep -o "\"start\":\"${today}T[0-9:]*\"" "$zoned" | cut -d'"' -f4); do
        check "at $clock a moment of today's card search ($at) is not still to come" \
          test "$(TZ=$zone date -d "$at" +%s)" -le "$now"
      done
      check "at $clock today's card search still has its moments" \
        test "$(grep -o "\"start\":\"${today}T[0-9:]*\"" "$zoned" | wc -l)" = 3
    done
    check "at noon the card's second stretch of today starts at 01:15" \
      grep -q "\"file\":\"/sd/0-2.ts\",\"start\":\"${today}T01:15:00" "$zoned"
    ;;
  demo-midnight)
    # The demo world made at a faked hour (TVV_DEMO_NOW) around midnight, on both sides of UTC: the
    # station's today (this PC's local day) holds every clip, alert and card stretch that it holds
    # at noon, none after now, and yesterday keeps its own. The fake cloud lists today's clips under
    # that day, joins each camera's day of them, and serves the media of everything the seed names.
    fake_cloud="$2"
    export CAMERA_SIM="$3"
    world() {  # NOW COPY: the demo seed made for that moment, copied to COPY
      local seed
      seed="$(TVV_DEMO_NOW="$1" "$here/scripts/demo-alerts" "$here/scripts/demo-seed.json" "$work/world")" &&
        seed="$(TVV_DEMO_NOW="$1" "$here/scripts/demo-clips" "$seed" "$work/world")" && cp "$seed" "$2"
    }
    times() {  # SEED FIELD: the seed's times of that field, in seconds
      local at
      for at in $(grep -o "\"$2\":\"[^\"]*\"" "$1" | cut -d'"' -f4); do date -d "$at" +%s; done
    }
    on_day() {  # SEED FIELD DAY: how many of those times fall on that local day
      local n=0 at
      for at in $(times "$1" "$2"); do [ "$(date -d "@$at" +%Y-%m-%d)" != "$3" ] || n=$((n + 1)); done
      echo "$n"
    }
    # served KEY: the fake cloud's answer to that media key is the seed's file, not the stand-in
    # grey picture of a key the seed does not name.
    served() {
      exec 3<>"/dev/tcp/127.0.0.1/$port"
      printf 'GET /v2/media?key=%s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$1" >&3
      LC_ALL=C sed '/^\r$/q' <&3 | grep -qai '^content-type: \(video/mp4\|image/jpeg\)'
      local ok=$?
      exec 3<&-
      return $ok
    }
    first=1
    for case in "UTC 00:03" "UTC 23:58" "Pacific/Auckland 00:01" "America/New_York 00:20" "Asia/Kolkata 01:00"; do
      read -r zone hour <<<"$case"
      export TZ="$zone"
      day=2026-06-17
      yesterday=2026-06-16
      now="$(date -d "$day $hour" +%s)"
      world "$(date -d "$day 12:00" +%s)" "$work/noon.json" || { check "$case: the demo world is made at noon" false; continue; }
      world "$now" "$work/seed.json" || { check "$case: the demo world is made" false; continue; }
      seed="$work/seed.json"
      for field in occurred_at created_at; do
        for d in "$day" "$yesterday"; do
          count="$(on_day "$seed" "$field" "$d")"
          noon="$(on_day "$work/noon.json" "$field" "$d")"
          check "$case: $count times of $field on $d, as at noon ($noon)" test "$count" = "$noon" -a "$count" -gt 0
        done
        check "$case: no $field after now" test "$(times "$seed" "$field" | sort -n | tail -n 1)" -le "$now"
      done
      # The card: its newest day is today, whose stretches and the moments found in them have all
      # begun today and are over by now.
      check "$case: the card's newest day is today" grep -q "\"days\":\[\"${day//-/}\"" "$seed"
      stretches="$(grep -o '"file":"/sd/0-[0-9]*.ts","start":"[^"]*","seconds":[0-9]*' "$seed")"
      check "$case: today's card has its $(wc -l <<<"$stretches") stretches" test "$(wc -l <<<"$stretches")" = \
        "$(grep -o '"file":"/sd/0-[0-9]*.ts"' "$work/noon.json" | wc -l)"
      while read -r stretch; do
        start="$(date -d "$(cut -d'"' -f8 <<<"$stretch")" +%s)"
        check "$case: a stretch of today's card from $(date -d "@$start" +%H:%M:%S) for ${stretch##*:} s" \
          test "$(date -d "@$start" +%Y-%m-%d)" = "$day" -a $((start + ${stretch##*:})) -le $((now + 2))
      done <<<"$stretches"
      moments="$(grep -o "\"start\":\"${day}T[^\"]*\",\"note\"" "$seed" | cut -d'"' -f4)"
      check "$case: the card search's moments of today" test "$(wc -w <<<"$moments")" = \
        "$(grep -o "\"start\":\"${day}T[^\"]*\",\"note\"" "$work/noon.json" | wc -l)"
      for at in $moments; do check "$case: a moment at $at, before now" test "$(date -d "$at" +%s)" -le "$now"; done

      "$fake_cloud" --port 0 --seed "$seed" >"$work/cloud.out" 2>&1 &
      cloud=$!
      port=""
      for _ in $(seq 100); do
        port="$(sed -n '1s/^listening on http:\/\/127.0.0.1://p' "$work/cloud.out")"
        [ -n "$port" ] && break
        kill -0 "$cloud" 2>/dev/null || break
        sleep 0.1
      done
      check "$case: the fake cloud takes the seed" test -n "$port"
      if [ -n "$port" ]; then
        token="$(http POST /v2/auth/login '{"email":"demo@tarnwick.test","password":"wall-demo-2026"}' |
          grep -o '"access_token":"[^"]*"' | cut -d'"' -f4)"
        listed="$(http GET "/v2/events?date=$day&limit=2000" "" "$token" | grep -o '"id":"demo-clip-[0-9]*"' | wc -l)"
        check "$case: the cloud lists today's $listed clips under $day" test "$listed" = "$(on_day "$seed" occurred_at "$day")"
        # "As one" on each camera's today: the reel joins that camera's clips of today.
        for serial in $(grep -o '"vuid":"[^"]*","occurred_at"' "$seed" | cut -d'"' -f4 | sort -u); do
          mine=0
          for at in $(grep -o "\"vuid\":\"$serial\",\"occurred_at\":\"[^\"]*\"" "$seed" | cut -d'"' -f8); do
            [ "$(date -d "$at" +%Y-%m-%d)" != "$day" ] || mine=$((mine + 1))
          done
          [ "$mine" -gt 0 ] || continue
          reel="$(http POST "/v2/recording/$serial/day-reel" "{\"date\":\"$day\"}" "$token")"
          key="$(grep -o '"video_key":"[^"]*"' <<<"$reel" | cut -d'"' -f4)"
          check "$case: $serial's reel of today joins its $mine clips ($reel)" grep -q "\"clips\":$mine\b" <<<"$reel"
          check "$case: and is served" served "$key"
        done
        # Every picture and clip the seed names is served (once: the keys are the same each time).
        if ((first)); then
          for key in $(grep -o '"\(cover\|video\|poster\)_key":"[^"]*"' "$seed" | cut -d'"' -f4 | sort -u); do
            check "the media of $key is served" served "$key"
          done
          first=0
        fi
      fi
      kill "$cloud" 2>/dev/null
      wait "$cloud" 2>/dev/null
      unset TZ
    done
    ;;
  include-loops)
    # A made-up source folder: ui below everything, wall over video, and a test of ui that
    # reaches up (tests are left out).
    src="$work/loops/app"
    mkdir -p "$src/ui/tests" "$src/video" "$src/wall" "$src/recordings"
    echo '#pragma once' >"$src/ui/palette.h"
    printf '#include "app/ui/palette.h"\n' >"$src/video/tile.h"
    printf '#include "app/video/tile.h"\n#include "app/ui/palette.h"\n' >"$src/wall/wall_view.cpp"
    printf '#include "app/ui/palette.h"\n' >"$src/recordings/marks.cpp"
    printf '#include "app/wall/wall_view.h"\n' >"$src/ui/tests/palette_test.cpp"
    out="$("$here/scripts/include-loops" "$src" 2>&1)"
    rc=$?
    check "a tree without a loop passes" test "$rc" = 0
    check "its includes are listed folder by folder" grep -qx '  wall -> video (1)' <<<"$out"
    check "and its tests are left out" test -z "$(grep 'ui -> wall' <<<"$out")"
    # A loop of three: recordings -> wall -> video -> recordings.
    printf '#include "app/recordings/marks.h"\n' >>"$src/video/tile.h"
    printf '#include "app/wall/wall_view.h"\n' >>"$src/recordings/marks.cpp"
    out="$("$here/scripts/include-loops" "$src" 2>&1)"
    rc=$?
    check "a loop fails" test "$rc" = 1
    check "each include that closes it is named with its file" \
      grep -qx '  recordings -> wall: app/recordings/marks.cpp' <<<"$out"
    check "round the whole loop" grep -qx '  video -> recordings: app/video/tile.h' <<<"$out"
    check "and an include outside the loop is not blamed" test -z "$(grep -- '-> ui:' <<<"$out")"
    # The repository's own application.
    out="$("$here/scripts/include-loops" "$here/app" 2>&1)"
    rc=$?
    check "no two folders of app/ include each other round a loop" test "$rc" = 0
    [ "$rc" = 0 ] || echo "$out"
    ;;
  *)
    echo "usage: scripts_test.sh bootstrap|test|fuzz|demo-alerts|demo-clips|demo-midnight FAKE_CLOUD|include-loops" >&2
    exit 2
    ;;
esac
exit $((failures > 0))
