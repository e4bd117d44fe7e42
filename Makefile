# Top-level entry points. `make test` installs missing packages, builds and runs the tests.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# The fuzz targets are built in the ASan+UBSan build (clang), beside the tests.
FUZZ_BUILD ?= $(ASAN_BUILD)
JOBS ?= $(shell nproc)
# ctest jobs: many tests mostly wait (timeouts, peers, child processes), so twice the build
# jobs keep the cores busy (on two cores a quarter less time under TSan).
TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))
FUZZ_SECONDS ?= 30
# Unity builds (batches of sources per compiler run) make full builds much faster; UNITY=OFF
# compiles file by file, which suits small edits.
UNITY ?= ON

# clang's sanitizers name functions and lines in their reports through llvm-symbolizer.
ASAN_SYMBOLIZER ?= $(firstword $(wildcard /usr/lib/llvm-16/bin/llvm-symbolizer /usr/lib/llvm-*/bin/llvm-symbolizer))
ASAN_ENV = $(if $(ASAN_SYMBOLIZER),ASAN_SYMBOLIZER_PATH=$(ASAN_SYMBOLIZER) UBSAN_SYMBOLIZER_PATH=$(ASAN_SYMBOLIZER))

ASAN_CONFIGURE = CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DQZ_SANITIZE=address -DQZ_FUZZ=ON -DQZ_BENCH=OFF -DQZ_UNITY=$(UNITY)

.PHONY: deps configure build test asan tsan fuzz bench demo clean

deps:
	@bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_UNITY=$(UNITY)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS) --timeout 300

# ASan+UBSan (clang): the tests, and the fuzz targets that `make fuzz` runs.
asan: deps
	$(ASAN_CONFIGURE)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	$(ASAN_ENV) ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(TEST_JOBS) --timeout 600

tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_SANITIZE=thread -DQZ_BENCH=OFF -DQZ_UNITY=$(UNITY)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(TEST_JOBS) --timeout 600

# Every fuzz target for FUZZ_SECONDS, JOBS targets at a time.
fuzz: deps
	$(ASAN_CONFIGURE)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target qz_fuzz_targets
	@$(ASAN_ENV) bash scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS)

bench: build
	@bash scripts/install-deps --bench
	@for b in $(BUILD)/*_bench; do [ -x "$$b" ] && "$$b" --benchmark_min_time=0.2; done

# One run of the agent over a capture file with its peers (CAPTURE= and BINDING= pick another).
demo: build
	@bash tools/demo.sh $(BUILD) "$(CAPTURE)" "$(BINDING)"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) build-fuzz
