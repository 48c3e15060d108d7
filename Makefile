# The one entry point: `make test` and `make demo` work on a fresh Debian 12.
.PHONY: all deps build test demo bench fuzz clean

JOBS ?= $(shell nproc)
TEST_DIR := build/test
RELEASE_DIR := build/release
BENCH_DIR := build/bench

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

# Benchmarks of bench/, in a release build; they report times and assert none.
bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_BENCH=ON
	cmake --build $(BENCH_DIR) --target benchmarks -j $(JOBS)
	for b in $(BENCH_DIR)/bench/*_bench; do $$b; done

clean:
	rm -rf build
