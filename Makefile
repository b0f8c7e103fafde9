# Entry points for people and CI; CMake does the real work.
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build test golden demo asan tsan bench bench-forward soak-fleet fuzz package clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Rewrites the expected files of tests/golden from this build; review the diff.
golden: build
	AUDIT_GOLDEN_UPDATE=1 $(BUILD)/tests/e2e_tests --gtest_filter='GoldenFiles.*'

# A small generated appliance tree and two real reports on it.
demo: build
	scripts/demo $(BUILD)

# The Debian package of the build.
package: build
	cmake --build $(BUILD) --target package

# Release build, generated data, every scenario beside its baselines.
bench:
	scripts/bench

# Our REMOTE forwarder beside rsyslog's own on 127.0.0.1 (Release build in
# build-bench): burst, steady rate, latency, idle, CPU; rsyslog skipped when absent.
bench-forward:
	scripts/bench-forward

# Not in CI: 200 daemons against one rsyslogd over TLS through a 30 s outage.
soak-fleet: build
	scripts/soak-fleet --tool $(BUILD)/auditreport

# libFuzzer targets for a bounded time each (FUZZ_SECONDS, default 30).
fuzz:
	scripts/fuzz

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
asan:
	@scripts/install-deps
	cmake -S . -B build-asan -DAUDIT_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# The suite again under ThreadSanitizer (all but the minute-long forwarder
# test): the render threads and the prefetch workers against the serial path.
tsan:
	@scripts/install-deps libtsan2
	cmake -S . -B build-tsan -DAUDIT_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -LE slow

clean:
	rm -rf $(BUILD) build-asan build-tsan build-bench build-fuzz
