#!/usr/bin/env bash
# Installs what is missing, checks that no include goes upward, builds everything and runs every
# test:
#   1. the unit tests and the real-traffic tests (network namespaces, needs root),
#   2. the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer,
#   3. the engine's threaded tests under ThreadSanitizer, then a bounded run of the fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
status=0

echo "== include direction"
scripts/check-includes.sh || status=1

echo "== build"
scripts/build.sh build
echo "== unit and real-traffic tests"
(cd build && ctest --output-on-failure --timeout 600 -j "$jobs" -L unit) || status=1
(cd build && ctest --output-on-failure --timeout 900 -L netns) || status=1

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DPELLIX_SANITIZE=ON -DPELLIX_BENCH=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure --timeout 900 -j "$jobs" -L unit) || status=1

echo "== engine tests under ThreadSanitizer (the tests whose threads share the engine's tables)"
tsan_tests=(app_watchdog_test control_dispatch_test control_apply_test gen_threads_test traces_capture_test
  classify_relay_test relay_queue_test relay_bridge_test service_adapter_stats_test
  classify_sessions_thread_test settings_file_test app_headless_test
  trace_test service_lawops_test service_http_test service_dime_test)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLIX_TSAN=ON \
  -DPELLIX_BENCH=OFF >/dev/null
if cmake --build build-tsan -j "$jobs" --target "${tsan_tests[@]}"; then
  # A race report makes the test exit non-zero (ThreadSanitizer's exit code 66).
  for t in "${tsan_tests[@]}"; do
    TSAN_OPTIONS="second_deadlock_stack=1" timeout 900 build-tsan/tests/"$t" --gtest_brief=1 \
      || { echo "ThreadSanitizer run of $t failed"; status=1; }
  done
else
  status=1
fi

echo "== fuzzers: replay kept crash inputs, then a bounded run of each (new crash inputs are kept"
echo "   in tests/fuzz/regressions and replayed by every later run)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELLIX_FUZZ=ON -DPELLIX_SANITIZE=ON -DPELLIX_BENCH=OFF \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_EXE_LINKER_FLAGS=-Wl,--as-needed >/dev/null
mkdir -p tests/fuzz/regressions
for fuzzer in classify_fuzz classify_text_fuzz classify_app_fuzz wire_fuzz; do
  if ! cmake --build build-fuzz -j "$jobs" --target "$fuzzer"; then status=1; continue; fi
  kept=(tests/fuzz/regressions/"$fuzzer"-*)
  if [ -e "${kept[0]}" ]; then build-fuzz/tests/"$fuzzer" "${kept[@]}" || status=1; fi
  mkdir -p build-fuzz/corpus/"$fuzzer"
  # The fuzzer's own output is long; it goes to a log, shown only when the run fails.
  log=build-fuzz/"$fuzzer".log
  if build-fuzz/tests/"$fuzzer" -max_total_time=60 -timeout=10 -rss_limit_mb=4096 \
    -artifact_prefix=tests/fuzz/regressions/"$fuzzer"- \
    build-fuzz/corpus/"$fuzzer" tests/fuzz/corpus/"${fuzzer%_fuzz}" >"$log" 2>&1; then
    echo "$fuzzer: $(grep -E '^Done [0-9]+ runs' "$log" || echo 'finished'), no finding"
  else
    tail -n 60 "$log"
    echo "$fuzzer: FAILED (input kept in tests/fuzz/regressions)"
    status=1
  fi
done

exit $status
