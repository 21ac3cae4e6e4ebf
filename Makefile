# make run      installs what building and running need, builds the programs, starts the survey
#               (ARGS="--out scan.jsonl" passes arguments)
# make install  the same set-up and programs, installed into PREFIX; make uninstall undoes it
# make test     installs what the tests need too, builds everything, and runs every test
BUILD   ?= build
WERROR  ?= OFF
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
ARGS    ?=
COMMA   := ,

# The package lists (scripts/debian-packages/*.txt) each command installs from.
RUN_LISTS   = build
DEB_LISTS   = build deb
TEST_LISTS  = build test realstack
BENCH_LISTS = build test bench

LISTS = $(RUN_LISTS)
configure build test test-asan test-tsan fuzz: LISTS = $(TEST_LISTS)
bench: LISTS = $(BENCH_LISTS)
deb: LISTS = $(DEB_LISTS)

.PHONY: all setup configure build programs run test test-asan test-tsan bench fuzz install \
        uninstall deb clean

all: build

setup:
	@scripts/setup $(LISTS)

# A build directory that make run, make install or make deb makes has no tests and no
# benchmarks; make build, make test and make bench add theirs to whichever they find.
$(BUILD)/CMakeCache.txt: | setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKORVALE_WERROR=$(WERROR) \
	  -DKORVALE_TESTS=OFF -DKORVALE_BENCH=OFF

programs: setup $(BUILD)/CMakeCache.txt
	@cmake -S . -B $(BUILD) -DKORVALE_WERROR=$(WERROR) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target programs

configure: setup $(BUILD)/CMakeCache.txt
	@cmake -S . -B $(BUILD) -DKORVALE_WERROR=$(WERROR) -DKORVALE_TESTS=ON >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: programs
	$(BUILD)/korvale $(ARGS)

# Everything: the release build's tests, then the whole suite again under ASan+UBSan, the
# threading tests under TSan, and every fuzz target for FUZZ_SECONDS.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory test-tsan
	$(MAKE) --no-print-directory fuzz

CLANG_BUILD = cmake -S . -B $(1) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DKORVALE_BENCH=OFF -DKORVALE_REALSTACK=OFF -DKORVALE_WERROR=$(WERROR) $(2) >/dev/null \
	  && cmake --build $(1) -j $(JOBS)

test-asan: setup
	$(call CLANG_BUILD,build-asan,-DKORVALE_SANITIZE=address$(COMMA)undefined)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# The tests whose point is several threads at once: emit from several threads, the queues and
# workers, and the real binary with all three producers emitting (and waiting on a slow reader).
TSAN_TESTS ?= Emit\.|SerialQueue\.|UtilityWorker\.|StartWifiLoop\.|BLEScanner\.|e2e\.test_concurrent_producers|e2e\.test_fault_slow_reader
test-tsan: setup
	$(call CLANG_BUILD,build-tsan,-DKORVALE_SANITIZE=thread)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

bench: setup $(BUILD)/CMakeCache.txt
	@cmake -S . -B $(BUILD) -DKORVALE_WERROR=$(WERROR) -DKORVALE_BENCH=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks

# PREFIX and DESTDIR as usual. uninstall (with the same DESTDIR) removes the files the last
# install wrote, and the directories it made that are empty again.
PREFIX  ?= /usr/local
install: programs
	scripts/install "$(BUILD)" "$(PREFIX)"

uninstall:
	scripts/uninstall "$(BUILD)"

deb: programs
	cd $(BUILD) && cpack -G DEB

# Every fuzz target for FUZZ_SECONDS each, JOBS at a time, from its committed seeds (which it
# does not change).
FUZZ_SECONDS ?= 60
fuzz: setup
	$(call CLANG_BUILD,build-fuzz,-DKORVALE_FUZZ=ON -DKORVALE_TESTS=OFF)
	scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS) $(JOBS)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
