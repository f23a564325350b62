#!/usr/bin/env bash
# Builds everything with warnings as errors under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test through CTest, then builds the
# libFuzzer targets with clang and runs each for a bounded number of inputs. CTest
# starts a throwaway PostgreSQL server for the pg tests (scripts/pg_server.sh)
# and stops it after them; should the run be interrupted, it is stopped here.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
need_page_test_modules
jobs=$(nproc)

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DMAPPRUNE_WERROR=ON -DMAPPRUNE_SANITIZE=ON >/dev/null
trap 'scripts/pg_server.sh stop "$(cat build-test/pg_server_dir)"' EXIT
cmake --build build-test --parallel "$jobs"
ctest --test-dir build-test --output-on-failure --parallel "$jobs"

CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DMAPPRUNE_FUZZ=ON \
  -DMAPPRUNE_BUILD_TESTS=OFF -DMAPPRUNE_WERROR=ON >/dev/null
cmake --build build-fuzz --parallel "$jobs" --target fuzz_args fuzz_areas fuzz_coordinates \
  fuzz_block_data
ctest --test-dir build-fuzz --output-on-failure --parallel "$jobs"
