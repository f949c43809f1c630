# quarlen-logs-agent: the front door.
#   make deps     install every build and test dependency (apt-get)
#   make build    optimised build in build/release
#   make test     deps, sanitizer builds, every test
#   make demo     the agent against the bundled local endpoint
#   make bench    benchmarks, one table
#   make install  PREFIX=/usr/local by default
#   make package  Debian package (CPack)

PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

DEB_PACKAGES := build-essential cmake ninja-build g++ clang libclang-rt-14-dev \
  libssl-dev libboost-dev libc-ares-dev nlohmann-json3-dev libpugixml-dev libgtest-dev libgmock-dev \
  libbenchmark-dev python3 openssl ca-certificates lintian man-db groff-base dpkg-dev file time

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: deps build test test-asan test-tsan fuzz install package demo bench clean format

deps:
	@missing=$$(for p in $(DEB_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

build: deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQLA_TESTS=OFF
	cmake --build build/release -j $(JOBS)

# Address and undefined-behaviour sanitizers over every test, then the
# concurrency tests again under ThreadSanitizer. The release build comes
# first: the empty-root test runs its statically linked binary.
test: deps build test-asan test-tsan fuzz

test-asan:
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQLA_SANITIZE="address;undefined" \
	  -DQLA_STATIC_AGENT=$(CURDIR)/build/release/quarlen-logs-agent
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ctest --output-on-failure -j $(JOBS)

test-tsan:
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQLA_SANITIZE=thread
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -R Concurrency

# The JSON escaper (its properties, and the one-pass envelope encoding
# against escaping twice) and the credential document readers under
# libFuzzer (clang), bounded runs. FUZZ_SECONDS=0 only builds them. Working
# corpora in fuzz-corpus/ (not committed), seeds in fuzz/corpus/.
FUZZ_SECONDS ?= 20
fuzz: deps
	mkdir -p build/fuzz fuzz-corpus/json_escape fuzz-corpus/envelope_escape
	clang++ -std=c++20 -O1 -g -Isrc -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
	  fuzz/json_escape_fuzz.cpp src/base/json_escape.cpp -o build/fuzz/json_escape_fuzz
	clang++ -std=c++20 -O1 -g -Isrc -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
	  fuzz/envelope_escape_fuzz.cpp src/base/json_escape.cpp src/base/quote.cpp src/cwlogs/api.cpp \
	  -o build/fuzz/envelope_escape_fuzz
	if [ "$(FUZZ_SECONDS)" -gt 0 ]; then \
	  build/fuzz/json_escape_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	    -print_final_stats=1 fuzz-corpus/json_escape && \
	  build/fuzz/envelope_escape_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	    -print_final_stats=1 fuzz-corpus/envelope_escape fuzz/corpus/envelope_escape; fi
	for t in container_credentials sts_reply; do \
	  mkdir -p fuzz-corpus/$$t && \
	  clang++ -std=c++20 -O1 -g -Isrc -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
	    fuzz/$${t}_fuzz.cpp src/cwlogs/credential_documents.cpp src/cwlogs/url.cpp \
	    src/cwlogs/service_error.cpp src/base/error.cpp -lpugixml -o build/fuzz/$${t}_fuzz && \
	  if [ "$(FUZZ_SECONDS)" -gt 0 ]; then \
	    build/fuzz/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -print_final_stats=1 \
	      fuzz-corpus/$$t fuzz/corpus/$$t || exit 1; fi; \
	done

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

# Debian package in build/package, checked with lintian.
package: deps
	cmake -S . -B build/package $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQLA_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build build/package -j $(JOBS)
	cd build/package && cpack -G DEB
	lintian --fail-on error build/package/*.deb

clean:
	rm -rf build

format:
	find src tests bench -name '*.[ch]pp' | xargs clang-format -i
