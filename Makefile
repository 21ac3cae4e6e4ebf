# make run   installs what is missing, builds, and starts the survey (ARGS="--out scan.jsonl" passes arguments)
# make test  installs what is missing, builds, and runs every test
BUILD   ?= build
WERROR  ?= OFF
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
ARGS    ?=

.PHONY: all setup configure build run test bench clean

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

clean:
	rm -rf $(BUILD)
