# One entry point. `make test` installs what is missing, configures, builds and runs every
# test; `make run` starts the program headless against a local reference service; `make bench`
# runs the benchmarks.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=
ifeq ($(CI),true)
  CMAKE_FLAGS += -DVARNEL_WERROR=ON
endif

.PHONY: all deps build test test-sanitize test-tsan bench soak run run-second refservice clean format

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-sanitize: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARNEL_SANITIZE=ON \
	  -DVARNEL_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

# ThreadSanitizer. Every process, the spawned program and reference service included, writes its
# reports under build-tsan/tsan-reports; any report there fails the run even when the process
# that raced was killed and its exit code never seen.
TSAN_REPORTS = $(CURDIR)/build-tsan/tsan-reports
test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEL_TSAN=ON \
	  -DVARNEL_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	cd build-tsan && rc=0 && \
	  TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp log_path=$(TSAN_REPORTS)/report \
	    log_exe_name=1 second_deadlock_stack=1 $(TSAN_OPTIONS)" \
	    ctest --output-on-failure -j $(JOBS) --timeout 900 $(CTEST_FLAGS) || rc=$$?; \
	  for f in $(TSAN_REPORTS)/*; do [ -e "$$f" ] || continue; cat "$$f"; rc=1; done; \
	  [ $$rc -eq 0 ] || echo "ThreadSanitizer run failed (reports above, if any)"; exit $$rc

bench: deps
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNEL_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-release -j $(JOBS)
	@scripts/run-benchmarks build-release

# Random two-client runs with faults for SEEDS seeds from START (CI runs a fixed few); the last
# line is seeds=<n> failures=<m>. SOAK_KEEP=folder keeps the logs of a run that failed.
SEEDS ?= 100
START ?= 1
soak: build
	@scripts/soak $(BUILD) $(SEEDS) $(START) $(JOBS)

# The client headless against a local reference service and account of its own (see
# scripts/run-demo); run-second adds a second client of the same account.
run: build
	@scripts/run-demo first $(BUILD)

run-second: build
	@scripts/run-demo second $(BUILD)

clean:
	rm -rf build build-asan build-tsan build-release

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i
