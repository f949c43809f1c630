# quarlen-logs-agent: the front door.
#   make deps     install every build and test dependency (apt-get)
#   make build-deps  only what building and the demo need (a few packages)
#   make build    optimised build in build/release (ARCH=arm64: cross-compiled
#                 for aarch64 in build/release-arm64)
#   make test     deps, sanitizer builds, every test, the arm64 build's tests
#                 under qemu-user, the container image
#   make demo     the agent against the bundled local endpoint
#   make bench    benchmarks, one table
#   make soak     the release binary under load for SOAK_SECONDS (600)
#   make fleet    FLEET_AGENTS (300) agents in one account's quotas for FLEET_SECONDS (120)
#   make install  PREFIX=/usr/local by default
#   make package  .deb and .rpm packages for amd64 and arm64
#   make image    OCI image archives for amd64 and arm64 in build/image
#   make reproduce  builds the packages twice from clean clones and compares
#   make settings-docs  docs/settings.md and the manual pages' ENVIRONMENT, from the settings table

PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

# The arm64 build: Debian's cross compiler, the arm64 libraries the agent and
# its tests link and load (multi-arch, from the arm64 architecture that
# `make deps` adds to dpkg), and qemu-user to run its tests.
ARM64_PACKAGES := g++-aarch64-linux-gnu qemu-user libc6:arm64 libstdc++6:arm64 libssl-dev:arm64 \
  libc-ares-dev:arm64 libpugixml-dev:arm64 libre2-dev:arm64 libdeflate-dev:arm64 libgtest-dev:arm64 \
  libgmock-dev:arm64
# What `make build` and `make demo` need: the compiler, CMake and Ninja, the
# libraries the agent links (their static archives come with the -dev
# packages), and python3 for the demo's stand-in. `make build ARCH=arm64`
# needs the arm64 cross compiler and libraries too.
BUILD_PACKAGES := build-essential cmake ninja-build g++ libssl-dev libboost-dev libc-ares-dev \
  libre2-dev libdeflate-dev nlohmann-json3-dev libpugixml-dev python3 ca-certificates
BUILD_PACKAGES_arm64 := $(BUILD_PACKAGES) g++-aarch64-linux-gnu qemu-user libc6:arm64 libstdc++6:arm64 \
  libssl-dev:arm64 libc-ares-dev:arm64 libpugixml-dev:arm64 libre2-dev:arm64 libdeflate-dev:arm64
BUILD_PACKAGES_amd64 := $(BUILD_PACKAGES)
# Everything `make test` needs on top: clang and its sanitizer runtimes,
# GoogleTest and Benchmark, the packaging and image tools, the arm64 build.
DEB_PACKAGES := $(BUILD_PACKAGES) clang libclang-rt-14-dev libgtest-dev libgmock-dev \
  libbenchmark-dev python3-jsonschema openssl lintian man-db groff-base dpkg-dev file time \
  util-linux podman rpm rpmlint zlib1g-dev git $(ARM64_PACKAGES)
# Only for `make reproduce`: diffoscope (without its long list of
# recommended tools: these few read what the packages hold; the host's
# binutils read both architectures' ELF headers. Not binutils-multiarch: it
# would divert the binutils every build on the machine uses).
REPRO_PACKAGES := diffoscope-minimal libarchive-tools rpm2cpio python3-debian xz-utils

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
APT_GET := $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600

# ARCH=arm64 cross-compiles `make build` for aarch64 (cmake/toolchain-aarch64.cmake).
ARCH ?= amd64
ARM64_TOOLCHAIN := -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-aarch64.cmake
ifeq ($(ARCH),arm64)
  RELEASE_DIR := build/release-arm64
  CROSS := $(ARM64_TOOLCHAIN)
else ifeq ($(ARCH),amd64)
  RELEASE_DIR := build/release
  CROSS :=
else
  $(error ARCH is amd64 or arm64)
endif
VERSION := $(shell grep -o 'quarlen-logs-agent VERSION [0-9.]*' CMakeLists.txt | cut -d' ' -f3)
# The time every package, SBOM and image carries: the last commit's, so that
# the same commit gives the same bytes (make reproduce).
SOURCE_DATE_EPOCH ?= $(shell git log -1 --format=%ct 2>/dev/null || echo 0)
export SOURCE_DATE_EPOCH

.PHONY: deps build-deps build test test-asan test-tsan test-release test-arm64 test-image test-package fuzz install \
  package reproduce demo bench soak fleet image clean format settings-docs

# $(call apt_install,PACKAGES): installs those of PACKAGES not installed yet
# (adding dpkg's arm64 architecture first when one of them is an arm64 one).
define apt_install
	@if echo "$(1)" | grep -q ':arm64' && ! dpkg --print-foreign-architectures | grep -qx arm64; then \
	  echo "adding the arm64 architecture to dpkg"; \
	  $(SUDO) dpkg --add-architecture arm64; \
	fi
	@missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(APT_GET) update -qq && \
	  $(APT_GET) install -y -qq $(2) $$missing; \
	fi
endef

deps:
	$(call apt_install,$(DEB_PACKAGES))

build-deps:
	$(call apt_install,$(BUILD_PACKAGES_$(ARCH)))

build: build-deps
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQLA_TESTS=OFF $(CROSS)
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# Address and undefined-behaviour sanitizers over every test, then the
# concurrency tests again under ThreadSanitizer, the unit tests of an
# optimised build (warnings that only the optimiser finds, the hardening
# check), and every fuzz target for FUZZ_SECONDS. The optimised build comes
# first: its agent and entrypoint are linked as shipped (static), the
# empty-root and entrypoint tests run them, and the test image is made of
# them and of the arm64 build's (test-arm64), for the image test, and so
# are the .deb and .rpm packages, for the packages' test (test-package).
# A fixed seed: the fuzzing stage of make test makes the same inputs each run.
test: FUZZ_SEED = 1
test: deps test-release test-arm64 test-image test-package test-asan test-tsan fuzz

test-asan:
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQLA_SANITIZE="address;undefined" \
	  -DQLA_STATIC_AGENT=$(CURDIR)/build/test-release/quarlen-logs-agent
	cmake --build build/asan -j $(JOBS)
	cd build/asan && QLA_IMAGE_DIR=$(CURDIR)/build/test-image QLA_PACKAGE_DIR=$(CURDIR)/build/test-package \
	  ctest --output-on-failure -j $(JOBS)

# Only the test programs that hold a *Concurrency* suite are built (with
# the agent they depend on): the others would run nothing here.
TSAN_TARGETS = $(shell grep -l 'Concurrency' tests/*/*_test.cpp | sed -E 's|^tests/([a-z]+)/([a-z_0-9]+)\.cpp$$|\1_\2|')
test-tsan:
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQLA_SANITIZE=thread
	cmake --build build/tsan -j $(JOBS) --target $(TSAN_TARGETS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -R Concurrency

test-release:
	cmake -S . -B build/test-release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build build/test-release -j $(JOBS)
	cd build/test-release && ctest --output-on-failure -j $(JOBS) -LE integration

# The arm64 cross build with its unit tests, run under qemu-user, and the
# end-to-end stand-in tests of the agent (TLS included; the stand-in's own
# checks ran with the other integration tests) with the arm64 agent, run
# under qemu-user through build/test-arm64/quarlen-logs-agent-emulated.
test-arm64: deps
	cmake -S . -B build/test-arm64 $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release $(ARM64_TOOLCHAIN)
	cmake --build build/test-arm64 -j $(JOBS)
	cd build/test-arm64 && ctest --output-on-failure -j $(JOBS) -LE integration
	python3 tests/integration/test_standin.py build/test-arm64/quarlen-logs-agent-emulated \
	  Delivery LongLines RefusedSettings Outcomes

# The image archives of `make image`, made of the test builds' programs.
test-image: deps
	tools/build_image.sh build/test-image $(VERSION) build/test-release build/test-arm64

# The .deb and .rpm packages of `make package`, made of the test builds'
# programs (lintian and rpmlint included); tests/integration/test_packages.py
# installs them and runs the agent, with the test-asan tests.
test-package: deps
	tools/build_packages.sh build/test-release build/test-package
	tools/build_packages.sh build/test-arm64 build/test-package

# Every libFuzzer target in fuzz/ (clang, with address and undefined-
# behaviour sanitizers), each run for FUZZ_SECONDS, JOBS of them at once;
# FUZZ_SECONDS=0 only builds them and replays their seeds. Seeds in fuzz/corpus/<target>/; what
# the runs find stays in fuzz-corpus/ (not committed).
# FUZZ_SEED fixes libFuzzer's random source (0: a new one each run); make
# test runs with a fixed one, so that its fuzzing stage makes the inputs
# it made when it last passed (tools/run_fuzzers.sh).
FUZZ_SECONDS ?= 20
FUZZ_SEED ?= 0
fuzz: deps
	CXX=clang++ cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQLA_FUZZ=ON -DQLA_TESTS=OFF -DQLA_SANITIZE="address;undefined"
	cmake --build build/fuzz -j $(JOBS)
	tools/run_fuzzers.sh build/fuzz $(FUZZ_SECONDS) $(JOBS) $(FUZZ_SEED)

install: build
	cmake --install build/release --prefix $(PREFIX)

# A sample application's stdout and stderr through two agents into the local
# CloudWatch Logs stand-in (tools/cwlogs_standin.py); prints what arrived.
demo: build
	tools/demo.sh build/release/quarlen-logs-agent

# Release build with the micro-benchmarks (when bench/ has any), then one
# table: micro-benchmarks, end to end over TLS, the same with -X, a cat floor.
bench: deps
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQLA_TESTS=OFF \
	  -DQLA_BENCH=$(if $(wildcard bench/CMakeLists.txt),ON,OFF)
	cmake --build build/bench -j $(JOBS)
	python3 bench/e2e_bench.py --build build/bench

# The release binary at 20,000 lines/s for SOAK_SECONDS against the local
# stand-in, with faults, idle connections closed and container credentials
# renewed every 15 minutes; checks that every line is accounted for and that
# threads, descriptors and peak memory hold, and prints a table of minutes
# (tools/soak.py; SOAK_ARGS="--csv minutes.csv" for more). Not part of make
# test.
SOAK_SECONDS ?= 600
SOAK_ARGS ?=
soak: build
	python3 tools/soak.py --seconds $(SOAK_SECONDS) $(SOAK_ARGS) build/release/quarlen-logs-agent

# A fleet of FLEET_AGENTS release agents, each fed FLEET_SECONDS of
# Zipf-spread lines (FLEET_LINES_PER_SECOND in all), sharing one account's
# quotas (FLEET_PUT_RATE, FLEET_STREAM_RATE, FLEET_GROUP_RATE requests/s)
# on a loopback stand-in; prints lines lost, twice, on stderr and dumped,
# throttling, delays, creates and memory (bench/fleet.py --help).
# FLEET_BASELINE=<agent> runs the same scenario with that agent too, side by
# side; FLEET_ARGS passes more (e.g. --no-group, --json FILE, --rounds 5,
# --agent-cpus 0-7 --standin-cpus 14). Not part of make test.
FLEET_AGENTS ?= 300
FLEET_SECONDS ?= 120
FLEET_LINES_PER_SECOND ?= 60000
FLEET_PUT_RATE ?= 100
FLEET_STREAM_RATE ?= 5
FLEET_GROUP_RATE ?= 1
FLEET_BASELINE ?=
FLEET_ARGS ?=
fleet: build
	mkdir -p build/fleet
	$${CC:-cc} -O2 -Wall -Wextra -o build/fleet/fleet_writer bench/fleet_writer.c
	python3 bench/fleet.py --binary build/release/quarlen-logs-agent --writer build/fleet/fleet_writer \
	  --agents $(FLEET_AGENTS) --seconds $(FLEET_SECONDS) --total-rate $(FLEET_LINES_PER_SECOND) \
	  --put-rate $(FLEET_PUT_RATE) --stream-rate $(FLEET_STREAM_RATE) --group-rate $(FLEET_GROUP_RATE) \
	  $(if $(FLEET_BASELINE),--baseline $(FLEET_BASELINE)) $(FLEET_ARGS)

# .deb and .rpm packages in build/package (amd64, x86_64) and
# build/package-arm64 (arm64, aarch64), each checked with lintian or rpmlint
# (tools/build_packages.sh).
package: deps
	cmake -S . -B build/package $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQLA_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build build/package -j $(JOBS)
	tools/build_packages.sh build/package build/package
	cmake -S . -B build/package-arm64 $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQLA_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr $(ARM64_TOOLCHAIN)
	cmake --build build/package-arm64 -j $(JOBS)
	tools/build_packages.sh build/package-arm64 build/package-arm64

# The last commit built twice by `make package`, in two clones in folders of
# different names, one after the other, with different time zones and
# umasks; the programs, the .deb and the .rpm files of both must be the same
# bytes, and diffoscope shows where they are not. Uncommitted changes are
# not in it. Not part of make test: it builds everything twice (about
# 10 minutes on two cores, 18 while another build shares them). REPRO_DIR
# holds the clones (build/reproduce).
REPRO_DIR ?= $(CURDIR)/build/reproduce
reproduce: deps
	$(call apt_install,$(REPRO_PACKAGES),--no-install-recommends)
	tools/reproduce.sh $(REPRO_DIR) $(JOBS)

# OCI image archives, FROM scratch, of the release builds for amd64 and
# arm64: build/image/quarlen-logs-agent_<version>_<arch>.oci.tar, loaded
# with `podman load -i` or `docker load -i` as
# quarlen-logs-agent:<version>-<arch>. See tools/build_image.sh.
image: deps
	$(MAKE) build ARCH=amd64
	$(MAKE) build ARCH=arm64
	tools/build_image.sh build/image $(VERSION) build/release build/release-arm64

# docs/settings.md and the manual pages' ENVIRONMENT sections, made from the
# settings table (its rows in src/agent/settings_rows_*.hpp); commit what it changes.
settings-docs:
	cmake -S . -B build/settings-docs $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQLA_TESTS=OFF
	cmake --build build/settings-docs -j $(JOBS) --target qla-settings-docs
	build/settings-docs/qla-settings-docs $(CURDIR)

clean:
	rm -rf build

format:
	find src tests bench -name '*.[ch]pp' | xargs clang-format -i
