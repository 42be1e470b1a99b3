# The two commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
# Build and ctest parallelism: one job per core (Ninja's default of two
# more than the cores only adds memory on a small machine).
JOBS ?= $(shell nproc)
RECEIVER_PORT ?= 18126

export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_DIR ?= $(HOME)/.cache/ccache

.PHONY: all deps configure build run test bench fuzz clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	scripts/run-dev.sh $(BUILD_DIR) $(RECEIVER_PORT)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	$(BUILD_DIR)/bin/kelvane-bench

# Every fuzz target (test/fuzz/) for FUZZ_SECONDS each, built with clang-19,
# libFuzzer, ASan and UBSan in build-fuzz/. `make test` runs each over its
# corpus only.
FUZZ_SECONDS ?= 300
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) scripts/run-fuzz.sh build-fuzz

clean:
	rm -rf $(BUILD_DIR)
