# The one entry point: `make test` and `make demo` work on a fresh Debian 12.
.PHONY: all deps build test demo bench fuzz fuzz-build fuzz-smoke clean

JOBS ?= $(shell nproc)
TEST_DIR := build/test
RELEASE_DIR := build/release
DEMO_DIR := build/demo
BENCH_DIR := build/bench
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 5
# The builds that talk to the service double trust its SRP modulus key; the
# others carry none (kivo/CMakeLists.txt).
DOUBLE_MODULUS_KEY := -DKIVO_SRP_MODULUS_KEY_FILE=$(CURDIR)/tests/service/keys/srp_modulus_public_key.asc

all: build

deps:
	@./scripts/install-deps

# Debug at -O1: optimised enough for FORTIFY, which the build then asks for
# itself (cmake/kivo.cmake turns it on for the optimised configurations).
$(TEST_DIR)/build.ninja: CMakeLists.txt Makefile
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS="-O1" -DCMAKE_C_FLAGS="-O1" -DKIVO_FORTIFY=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DCMAKE_C_FLAGS_DEBUG="-g1" -DTAVIK_EXTRA_ROOTS_FROM_SSL_CERT_FILE=ON \
	  $(DOUBLE_MODULUS_KEY)

$(RELEASE_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF -DKIVO_WERROR=ON

build: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# Every test (with a temporary root of their own, checked to be left empty
# and with no process running), then a short run of every fuzz target over
# its seeds.
test: deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	./scripts/run-tests $(TEST_DIR) $(JOBS)
	$(MAKE) --no-print-directory fuzz-smoke

# The demo talks to the service double, whose certificate authority is made
# per run: its build (and only its build) trusts the file SSL_CERT_FILE names.
$(DEMO_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(DEMO_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF \
	  -DTAVIK_EXTRA_ROOTS_FROM_SSL_CERT_FILE=ON $(DOUBLE_MODULUS_KEY)

demo: deps $(DEMO_DIR)/build.ninja
	cmake --build $(DEMO_DIR) --target kivo-cli -j $(JOBS)
	./scripts/demo $(DEMO_DIR)/kivo-cli/kivo-cli

# Benchmarks of bench/, in a release build; they report times and assert none.
# The program's own benchmarks run it against the service double (whose
# certificate authority and modulus key this build trusts, as the demo's
# does) and beside peers that only the benchmarks install. The double offers
# HTTP/2 and HTTP/1.1 as the service does; the transfers run once more with
# HTTP/1.1 alone, where the double's own HTTP/2 is not the slower side. Each
# script also writes its rows to KIVO_BENCH_ROWS; the run ends with the table
# of them all.
bench: export KIVO_BENCH_ROWS := $(CURDIR)/$(BENCH_DIR)/bench-rows.txt
bench: deps
	./scripts/install-deps --bench
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF -DKIVO_BENCH=ON \
	  -DTAVIK_EXTRA_ROOTS_FROM_SSL_CERT_FILE=ON $(DOUBLE_MODULUS_KEY)
	cmake --build $(BENCH_DIR) --target benchmarks kivo-cli item_list_driver -j $(JOBS)
	rm -f $(KIVO_BENCH_ROWS)
	for b in item_model_bench item_open_bench transport_bench pgp_bench; do $(BENCH_DIR)/bench/$$b || exit 1; done
	/usr/bin/python3 bench/startup_bench.py $(BENCH_DIR)/kivo-cli/kivo-cli
	/usr/bin/python3 bench/share_list_bench.py $(BENCH_DIR)/kivo-cli/kivo-cli
	$(BENCH_DIR)/bench/item_list_bench --items 10000
	$(BENCH_DIR)/bench/item_list_bench --items 10000,50000 --protocols http/1.1
	$(BENCH_DIR)/bench/attachment_bench --size-mib 100 --concurrency 4
	$(BENCH_DIR)/bench/attachment_bench --size-mib 100 --concurrency 4 --protocols http/1.1
	$(BENCH_DIR)/bench/secrets_bench
	$(BENCH_DIR)/bench/export_bench
	$(BENCH_DIR)/bench/export_bench --no-viewer --protocols http/1.1
	$(BENCH_DIR)/bench/ssh_agent_bench --seconds 5
	/usr/bin/python3 bench/export_memory_bench.py --cli $(BENCH_DIR)/kivo-cli/kivo-cli
	/usr/bin/python3 bench/summary.py $(KIVO_BENCH_ROWS)

# Every fuzz target (declared with kivo_fuzz), built with clang and libFuzzer
# into a directory of its own. clang 16 reads libstdc++'s <expected> only with
# the newer concepts feature value.
$(FUZZ_DIR)/build.ninja: CMakeLists.txt Makefile
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIVO_TESTS=OFF -DKIVO_FUZZ=ON \
	  -DKIVO_FORTIFY=ON \
	  -DCMAKE_CXX_FLAGS="-O1 -g -U__cpp_concepts -D__cpp_concepts=202002L -Wno-macro-redefined -fsanitize=address,fuzzer-no-link" \
	  -DCMAKE_C_FLAGS="-O1 -g -fsanitize=address,fuzzer-no-link"

fuzz-build: deps $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets

# Each target for FUZZ_SECONDS, seeded from LIB/fuzz/corpus/TARGET; what it
# finds stays in $(FUZZ_DIR)/corpus for the next run.
fuzz: fuzz-build
	./scripts/fuzz $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_DIR)/corpus

# Part of `make test`: each target for FUZZ_SMOKE_SECONDS from its seeds alone,
# so that a broken fuzz build or a crash on a seed fails.
fuzz-smoke: fuzz-build
	rm -rf $(FUZZ_DIR)/smoke
	./scripts/fuzz $(FUZZ_DIR) $(FUZZ_SMOKE_SECONDS) $(FUZZ_DIR)/smoke

clean:
	rm -rf build
