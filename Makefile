# The two commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
# Build parallelism: one job per core (Ninja's default of two more than the
# cores only adds memory on a small machine); `make test` gives ctest two
# slots per core, as end-to-end tests mostly wait.
JOBS ?= $(shell nproc)
RECEIVER_PORT ?= 18126

export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_DIR ?= $(HOME)/.cache/ccache

.PHONY: all deps configure build run test bench fuzz tsan clean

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

# Each step timed, and where the time went printed at the end.
test:
	@MAKE="$(MAKE)" BUILD_DIR=$(BUILD_DIR) JOBS=$(JOBS) scripts/timed-test.sh

bench: build
	$(BUILD_DIR)/bin/kelvane-bench

# Every fuzz target (test/fuzz/) for FUZZ_SECONDS each, built with clang-19,
# libFuzzer, ASan and UBSan in build-fuzz/. `make test` runs each over its
# corpus only.
FUZZ_SECONDS ?= 300
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) scripts/run-fuzz.sh build-fuzz

# The network servers' tests (local API, health probe and its stack dump, the debugging pages' server, their
# shared helpers, spanhub's receiver, the logs TCP and UDP listeners) and the
# text pool released from other threads, built with ThreadSanitizer in
# build-tsan/; any race report fails them. Run it before landing a change to
# one of these. Its ctest sees product folders of its own, as `make test`'s.
TSAN_DIR ?= build-tsan
TSAN_TARGETS := kelvane_agent_api_test kelvane_api_healthprobe_test kelvane_util_asio_test kelvane_util_httpserver_test \
  kelvane_util_stackdump_test kelvane_trace_api_test kelvane_logs_input_listener_test kelvane_metrics_test
tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKELVANE_SANITIZE=thread \
	  -DKELVANE_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TARGETS)
	cd $(TSAN_DIR) && TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$(CURDIR)/cmake/tsan.supp $(TSAN_OPTIONS)" \
	  /usr/bin/python3 $(CURDIR)/scripts/product_folders.py isolate -- \
	  ctest --output-on-failure -j $(JOBS) -L '^(agent_api|api_healthprobe|asio|httpserver|stackdump)$$'
	cd $(TSAN_DIR) && for t in kelvane_trace_api_test kelvane_logs_input_listener_test; do \
	  TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$(CURDIR)/cmake/tsan.supp $(TSAN_OPTIONS)" tests/$$t --gtest_brief=1 || exit 1; done
	cd $(TSAN_DIR) && TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$(CURDIR)/cmake/tsan.supp $(TSAN_OPTIONS)" \
	  tests/kelvane_metrics_test --gtest_brief=1 --gtest_filter='TextPool*'

clean:
	rm -rf $(BUILD_DIR)
