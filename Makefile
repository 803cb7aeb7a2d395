BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
FUZZ_DIR  ?= build-fuzz
TSAN_DIR  ?= build-tsan
# Seconds each fuzz target runs in the smoke run (all targets run at once).
FUZZ_SECONDS ?= 25
JOBS      ?= $(shell nproc)
DB_DSN    ?= sqlite

.PHONY: deps build run test test-asan test-tsan fuzz fuzz-smoke bench clean

deps:
	scripts/install-deps

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	DB_DSN=$(DB_DSN) ./$(BUILD_DIR)/quorvane

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) fuzz-smoke

test-asan: deps
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=ON
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900

# The tests CMakeLists.txt names for it (engine with health checks, traffic, HTTP) under
# ThreadSanitizer, kept out of `test` for its time; the end-to-end ones run the instrumented
# server, whose reports fail them. Suppressions for third-party code are in tests/tsan.supp.
test-tsan: deps
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_TSAN=ON
	cmake --build $(TSAN_DIR) -j $(JOBS) --target tsan-tests
	cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
		ctest --output-on-failure -j $(JOBS) --timeout 900 -L "$$(cat tsan-labels)"

# libFuzzer targets, built with clang in a tree of their own.
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
		-DQUORVANE_FUZZ=ON
	cmake --build $(FUZZ_DIR) --target fuzz -j $(JOBS)

fuzz-smoke: fuzz
	tests/fuzz/smoke $(FUZZ_DIR) $(FUZZ_SECONDS)

bench: build
	bench/run

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR) $(TSAN_DIR)
