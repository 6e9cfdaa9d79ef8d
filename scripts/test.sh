#!/usr/bin/env bash
# Installs what is missing, checks that no include goes upward and that the C++ files are
# clang-format clean, builds everything (warnings are errors in this build) and runs every test:
#   1. the unit tests and the real-traffic tests (network namespaces, needs root),
#   2. the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer,
#   3. the threaded tests (ctest label "tsan") under ThreadSanitizer, then a bounded run of each
#      fuzzer (tests/fuzz/*_fuzz.cpp).
#   4. clang's thread-safety analysis over the product's sources (scripts/check-thread-safety.sh:
#      syntax only, warnings are errors), and its own test, which plants breaches in a copy of the
#      tree (tests/scripts/thread_safety_test.sh).
#   5. finally, that no test changed the machine's own server folders, /etc/pellix and /run/pellix
#      (scripts/machine-state.sh before and after): every test has its own settings and run folder.
# Each stage has a build folder of its own (build/, build-asan/, build-tsan/, build-fuzz/,
# build-thread-safety/), given every cache option it relies on, so that scripts/run-server.sh
# (build-release/) and earlier runs change nothing here. A ctest label that finds no test fails the run.
# JOBS sets the number of parallel build and test jobs (default: the number of CPUs), for shared
# machines: JOBS=4 scripts/test.sh.
# PELLIX_TEST_ONLY=REGEX runs only the unit and real-traffic tests whose names match REGEX, and
# leaves out the window, sanitizer, ThreadSanitizer, fuzzer and thread-safety stages (the checks,
# the build and the folder check run as always): for tests/scripts/readme_commands_test.sh, which
# runs this script several times.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=${JOBS:-$(nproc)}
export JOBS=$jobs
only=${PELLIX_TEST_ONLY:-}
status=0
# The options every build folder is given, on top of its own, so that no value cached by an
# earlier configuration stays in force.
plain=(-DPELLIX_WERROR=OFF -DPELLIX_SANITIZE=OFF -DPELLIX_TSAN=OFF -DPELLIX_FUZZ=OFF
  -DPELLIX_TESTS=ON -DPELLIX_WITH_WX=ON)
run_ctest() {
  local folder=$1
  shift
  if [ -n "$only" ]; then set -- "$@" -R "$only"; fi
  (cd "$folder" && ctest --output-on-failure --no-tests=error "$@")
}

before=$(scripts/machine-state.sh)

echo "== include direction and formatting"
scripts/check-includes.sh || status=1
scripts/check-format.sh || status=1

echo "== build (warnings are errors)"
scripts/build.sh build "${plain[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLIX_WERROR=ON \
  -DPELLIX_BENCH=ON
echo "== unit and real-traffic tests"
run_ctest build --timeout 600 -j "$jobs" -L unit || status=1
run_ctest build --timeout 900 -L netns || status=1
if [ -z "$only" ]; then
  echo "== status window on a private Xvfb display"
  run_ctest build --timeout 300 -L gui || status=1

  echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  scripts/build.sh build-asan "${plain[@]}" -DCMAKE_BUILD_TYPE=Debug -DPELLIX_SANITIZE=ON \
    -DPELLIX_BENCH=OFF
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_ctest build-asan --timeout 900 -j "$jobs" -L unit || status=1

  echo "== threaded tests under ThreadSanitizer (ctest label tsan: a test file joins it with a line"
  echo "   '// ctest-labels: tsan')"
  cmake -S . -B build-tsan -G Ninja "${plain[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPELLIX_TSAN=ON -DPELLIX_BENCH=OFF >/dev/null
  if cmake --build build-tsan -j "$jobs" --target pellix_tsan_tests; then
    # A race report makes the test exit non-zero (ThreadSanitizer's exit code 66).
    TSAN_OPTIONS="second_deadlock_stack=1" \
      run_ctest build-tsan --timeout 900 -j "$jobs" -L tsan || status=1
  else
    status=1
  fi
fi

if [ -z "$only" ]; then
  echo "== fuzzers: replay the crash inputs kept in tests/fuzz/regressions, then a bounded run of"
  echo "   each; a new crash input is written under build-fuzz/crashes (copy it into"
  echo "   tests/fuzz/regressions, named after its fuzzer, to have every later run replay it)"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja "${plain[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLIX_FUZZ=ON -DPELLIX_SANITIZE=ON -DPELLIX_BENCH=OFF \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_EXE_LINKER_FLAGS=-Wl,--as-needed >/dev/null
  mkdir -p build-fuzz/crashes
  for source in tests/fuzz/*_fuzz.cpp; do
    fuzzer=$(basename "$source" .cpp)
    if ! cmake --build build-fuzz -j "$jobs" --target "$fuzzer"; then status=1; continue; fi
    kept=(tests/fuzz/regressions/"$fuzzer"-*)
    if [ -e "${kept[0]}" ]; then build-fuzz/tests/"$fuzzer" "${kept[@]}" || status=1; fi
    corpus=(build-fuzz/corpus/"$fuzzer")
    mkdir -p "${corpus[0]}"
    seeds=tests/fuzz/corpus/"${fuzzer%_fuzz}"
    if [ -d "$seeds" ]; then corpus+=("$seeds"); fi
    # The fuzzer's own output is long; it goes to a log, shown only when the run fails.
    log=build-fuzz/"$fuzzer".log
    if build-fuzz/tests/"$fuzzer" -max_total_time=60 -timeout=10 -rss_limit_mb=4096 \
      -artifact_prefix=build-fuzz/crashes/"$fuzzer"- "${corpus[@]}" >"$log" 2>&1; then
      echo "$fuzzer: $(grep -E '^Done [0-9]+ runs' "$log" || echo 'finished'), no finding"
    else
      tail -n 60 "$log"
      echo "$fuzzer: FAILED; the input that failed is in $(pwd)/build-fuzz/crashes:"
      ls -l build-fuzz/crashes/"$fuzzer"-* 2>/dev/null || true
      status=1
    fi
  done
fi

if [ -z "$only" ]; then
  echo "== clang's thread-safety analysis (the locks of host/Mutex.h: GUARDED_BY, REQUIRES, EXCLUDES,"
  echo "   ACQUIRED_BEFORE), then its planted breaches"
  scripts/check-thread-safety.sh . build-thread-safety || status=1
  tests/scripts/thread_safety_test.sh . || status=1
fi

echo "== the machine's server folders (/etc/pellix, /run/pellix) are as they were before the tests"
after=$(scripts/machine-state.sh)
if [ "$before" != "$after" ]; then
  echo "FAILED: a test changed the machine's own server folders (each test must use the"
  echo "settings file and run folder its environment names: PELLIX_SETTINGS, PELLIX_RUN_DIR):"
  diff <(echo "$before") <(echo "$after") || true
  status=1
fi

exit $status
