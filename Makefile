# make run   installs what is missing, builds, and starts the survey (ARGS="--out scan.jsonl" passes arguments)
# make test  installs what is missing, builds, and runs every test
BUILD   ?= build
WERROR  ?= OFF
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
ARGS    ?=

.PHONY: all setup configure build run test bench fuzz clean

all: build

setup:
	@scripts/setup

$(BUILD)/CMakeCache.txt: | setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKORVALE_WERROR=$(WERROR)

configure: setup $(BUILD)/CMakeCache.txt
	@cmake -S . -B $(BUILD) -DKORVALE_WERROR=$(WERROR) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/korvale $(ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks

# Every fuzz target for FUZZ_SECONDS each, from its committed seeds (which it does not change).
FUZZ_SECONDS ?= 60
fuzz: setup
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DKORVALE_FUZZ=ON -DKORVALE_TESTS=OFF -DKORVALE_BENCH=OFF \
	  -DKORVALE_WERROR=$(WERROR)
	cmake --build build-fuzz -j $(JOBS)
	scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) build-fuzz
