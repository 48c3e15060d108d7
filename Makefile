# The one entry point: `make test` and `make demo` work on a fresh Debian 12.
.PHONY: all deps build test demo bench fuzz clean

JOBS ?= $(shell nproc)
TEST_DIR := build/test
RELEASE_DIR := build/release
FUZZ_DIR := build/fuzz
FUZZ_CXX ?= clang++-16
FUZZ_TIME ?= 60

all: build

deps:
	@./scripts/install-deps

$(TEST_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS="-O1 -g" -DCMAKE_C_FLAGS="-O1 -g"

$(RELEASE_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF

build: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

test: deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

demo: build
	./scripts/demo $(RELEASE_DIR)/kivo-cli/kivo-cli

# Every library's fuzz targets (LIB/fuzz/CMakeLists.txt, each target named
# *_fuzz), built with clang and run for FUZZ_TIME seconds each, seeded from
# LIB/fuzz/corpus/TARGET when that exists. Not part of `make test`.
fuzz: deps
	@set -e; for cml in */fuzz/CMakeLists.txt; do \
	  lib=$${cml%%/*}; \
	  cmake -S $$lib/fuzz -B $(FUZZ_DIR)/$$lib -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=$(FUZZ_CXX); \
	  cmake --build $(FUZZ_DIR)/$$lib -j $(JOBS); \
	  for bin in $(FUZZ_DIR)/$$lib/*_fuzz; do \
	    name=$$(basename $$bin); work=$(FUZZ_DIR)/corpus/$$name; mkdir -p $$work; \
	    seeds=""; if [ -d $$lib/fuzz/corpus/$$name ]; then seeds=$$lib/fuzz/corpus/$$name; fi; \
	    echo "Fuzzing $$name for $(FUZZ_TIME)s"; \
	    $$bin -max_total_time=$(FUZZ_TIME) -print_final_stats=1 $$work $$seeds; \
	  done; \
	done

clean:
	rm -rf build
