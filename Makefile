# The one entry point: `make test` and `make demo` work on a fresh Debian 12.
.PHONY: all deps build test demo bench fuzz clean

JOBS ?= $(shell nproc)
TEST_DIR := build/test
RELEASE_DIR := build/release
DEMO_DIR := build/demo
BENCH_DIR := build/bench
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 30

all: build

deps:
	@./scripts/install-deps

$(TEST_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS="-O1 -g" -DCMAKE_C_FLAGS="-O1 -g" -DTAVIK_EXTRA_ROOTS_FROM_SSL_CERT_FILE=ON

$(RELEASE_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF

build: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

test: deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

# The demo talks to the service double, whose certificate authority is made
# per run: its build (and only its build) trusts the file SSL_CERT_FILE names.
$(DEMO_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(DEMO_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF \
	  -DTAVIK_EXTRA_ROOTS_FROM_SSL_CERT_FILE=ON

demo: deps $(DEMO_DIR)/build.ninja
	cmake --build $(DEMO_DIR) --target kivo-cli -j $(JOBS)
	./scripts/demo $(DEMO_DIR)/kivo-cli/kivo-cli

# Benchmarks of bench/, in a release build; they report times and assert none.
bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_BENCH=ON
	cmake --build $(BENCH_DIR) --target benchmarks -j $(JOBS)
	for b in $(BENCH_DIR)/bench/*_bench; do $$b; done

# Every fuzz target (declared with kivo_fuzz), built with clang and libFuzzer
# and run for FUZZ_SECONDS each, seeded from LIB/fuzz/corpus/TARGET where that
# exists. clang 16 reads libstdc++'s <expected> only with the newer concepts
# feature value. Not part of `make test`.
fuzz: deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIVO_TESTS=OFF -DKIVO_FUZZ=ON \
	  -DCMAKE_CXX_FLAGS="-O1 -g -U__cpp_concepts -D__cpp_concepts=202002L -Wno-macro-redefined -fsanitize=address,fuzzer-no-link" \
	  -DCMAKE_C_FLAGS="-O1 -g -fsanitize=address,fuzzer-no-link"
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	@set -e; for bin in $(FUZZ_DIR)/fuzz/*_fuzz; do \
	  name=$$(basename $$bin); work=$(FUZZ_DIR)/corpus/$$name; mkdir -p $$work; \
	  seeds=$$(ls -d */fuzz/corpus/$$name 2>/dev/null || true); \
	  echo "Fuzzing $$name for $(FUZZ_SECONDS)s"; \
	  $$bin -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $$work $$seeds; \
	done

clean:
	rm -rf build
