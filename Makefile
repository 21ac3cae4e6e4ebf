# make run   installs what is missing, builds, and starts the survey (ARGS="--out scan.jsonl" passes arguments)
# make test  installs what is missing, builds, and runs every test
BUILD   ?= build
WERROR  ?= OFF
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
ARGS    ?=
COMMA   := ,

.PHONY: all setup configure build run test test-asan test-tsan bench fuzz install uninstall deb clean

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

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks

# PREFIX and DESTDIR as usual; uninstall (with the same DESTDIR) removes exactly the files the
# last install wrote.
PREFIX  ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "nothing was installed from $(BUILD)"; exit 1; }
	sed 's|^|$(DESTDIR)|' $(BUILD)/install_manifest.txt | tr '\n' '\0' | xargs -0 rm -fv --
	rm -f $(BUILD)/install_manifest.txt

deb: build
	cd $(BUILD) && cpack -G DEB

# Every fuzz target for FUZZ_SECONDS each, JOBS at a time, from its committed seeds (which it
# does not change).
FUZZ_SECONDS ?= 60
fuzz: setup
	$(call CLANG_BUILD,build-fuzz,-DKORVALE_FUZZ=ON -DKORVALE_TESTS=OFF)
	scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS) $(JOBS)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
