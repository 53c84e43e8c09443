# Entry points: `make run` and `make test`; see README.md.
SHELL := /bin/bash
JOBS  ?= $(shell nproc)
BUILD ?= build

CMAKE_GEN := -G Ninja
ASAN_ENV  := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
             UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
TSAN_ENV  := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

PREFIX  ?= /usr/local
DESTDIR ?=

.PHONY: all deps build asan tsan fuzz bench test run demo install uninstall clean

all: build

deps:
	@bash scripts/install-deps.sh

# Optimised build of the router, the tests and the benchmarks.
build: deps
	cmake -S . -B $(BUILD)/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD)/release -j $(JOBS)

# Everything CI runs: unit and end-to-end tests under ASan+UBSan, the
# threaded tests under TSan, each benchmark once, each fuzzer for a bounded
# time, and the optimised build of the router and the benchmarks (it warns
# differently; the tests are built under the sanitizers). Once the programs
# the end-to-end tests start are built, two lanes run side by side: the
# end-to-end tests, which mostly wait on conditions, one at a time (ASan's,
# then TSan's); and everything else, its tests on the cores but one, its
# builds at a lower CPU priority so the tests keep their pace. Each step's
# output is printed whole when it ends, with its start and duration.
TEST_STEPS := t-asan-e2e t-asan-units t-tsan-e2e t-tsan-units t-fuzz t-release
test: deps
	@start=$$(date +%s); echo "make test: from $$(date -u +%T), $(JOBS) jobs"; \
	$(MAKE) --no-print-directory -j2 --output-sync=target $(TEST_STEPS); rc=$$?; \
	echo "make test: $$(( $$(date +%s) - start )) s, exit status $$rc"; exit $$rc

# The lane beside the end-to-end tests runs one test fewer than there are jobs.
UNIT_JOBS := $(shell j=$$(( $(JOBS) - 1 )); echo $$(( j > 0 ? j : 1 )))
LOW       := nice -n 19
# Recipes' ctest: a test that runs make (the install test) gets no jobserver
# of ours.
CTEST     := MAKEFLAGS= ctest --output-on-failure
STEP       = @s=$$(date +%s); echo "== $@ from $$(date -u +%T)"; \
             trap 'rc=$$?; echo "== $@: $$(( $$(date +%s) - s )) s, exit status $$rc"' EXIT; set -e;
ASAN_CONF := cmake -S . -B $(BUILD)/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVZ_SANITIZE=address,undefined >/dev/null
TSAN_CONF := cmake -S . -B $(BUILD)/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVZ_SANITIZE=thread >/dev/null
FUZZ_CONF := CC=clang CXX=clang++ cmake -S . -B $(BUILD)/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVZ_FUZZ=ON >/dev/null
REL_CONF  := cmake -S . -B $(BUILD)/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

.PHONY: t-asan-programs t-asan-build $(TEST_STEPS) t-tsan-build
t-asan-programs:
	$(STEP) $(ASAN_CONF); cmake --build $(BUILD)/asan -j $(JOBS) --target e2e_set
t-asan-e2e: t-asan-programs
	$(STEP) cd $(BUILD)/asan; $(ASAN_ENV) $(CTEST) -L e2e
t-asan-build: t-asan-programs
	$(STEP) $(LOW) cmake --build $(BUILD)/asan -j $(JOBS)
t-asan-units: t-asan-build
	$(STEP) cd $(BUILD)/asan; $(ASAN_ENV) $(CTEST) -j $(UNIT_JOBS) -LE e2e
t-tsan-build: t-asan-units
	$(STEP) $(TSAN_CONF); $(LOW) cmake --build $(BUILD)/tsan -j $(JOBS) --target threaded_set
t-tsan-e2e: t-asan-e2e t-tsan-build
	$(STEP) cd $(BUILD)/tsan; $(TSAN_ENV) $(CTEST) -L threaded -L e2e
t-tsan-units: t-tsan-build
	$(STEP) cd $(BUILD)/tsan; $(TSAN_ENV) $(CTEST) -j $(UNIT_JOBS) -L threaded -LE e2e --no-tests=ignore
t-fuzz: t-tsan-units
	$(STEP) $(FUZZ_CONF); $(LOW) cmake --build $(BUILD)/fuzz -j $(JOBS); bash scripts/run-fuzz.sh $(BUILD)/fuzz $(FUZZ_SECONDS)
t-release: t-fuzz
	$(STEP) $(REL_CONF); $(LOW) cmake --build $(BUILD)/release -j $(JOBS) --target product_set

tsan: deps
	$(TSAN_CONF)
	cmake --build $(BUILD)/tsan -j $(JOBS) --target threaded_set
	cd $(BUILD)/tsan && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) -L threaded --no-tests=ignore

FUZZ_SECONDS ?= 20
fuzz: deps
	$(FUZZ_CONF)
	cmake --build $(BUILD)/fuzz -j $(JOBS)
	bash scripts/run-fuzz.sh $(BUILD)/fuzz $(FUZZ_SECONDS)

# Every *_bench program of the optimised build, then every bench/*_bench.py
# script, given the router binary (routers_bench.py: the routers through
# ddsperf, pinned to the last four cores `make` may use). A bench exits 3
# when a figure it judges missed its goal: the last line is the verdict,
# and the exit status 1 unless BENCH_REPORT_ONLY=1. A bench that fails to
# run fails `make bench` either way.
BENCH_REPORT_ONLY ?=
bench: build
	@start=$$(date +%s); missed=; failed=; \
	note() { case $$1 in 0) ;; 3) missed="$$missed $$2";; *) failed="$$failed $$2";; esac; }; \
	for b in $$(find $(BUILD)/release -maxdepth 3 -type f -name '*_bench' -perm -u+x | sort); do \
	  echo "== $$b"; $$b; note $$? $$(basename $$b); done; \
	for s in bench/*_bench.py; do \
	  echo "== $$s"; python3 -u $$s $(BUILD)/release/router/viderezedu; note $$? $$(basename $$s); done; \
	echo "make bench: $$(( $$(date +%s) - start )) s"; \
	if [ -n "$$failed" ]; then echo "make bench: verdict: FAILED to run:$$failed$${missed:+; goals missed in:$$missed}"; exit 1; fi; \
	if [ -z "$$missed" ]; then echo "make bench: verdict: every judged figure met its goal"; exit 0; fi; \
	echo "make bench: verdict: goals missed in:$$missed (each bench's summary names the figures)"; \
	[ -n "$(BENCH_REPORT_ONLY)" ] && [ "$(BENCH_REPORT_ONLY)" != 0 ]

# The router into $(DESTDIR)$(PREFIX)/bin; the systemd unit into
# $(DESTDIR)$(UNITDIR), its ExecStart naming that binary; the example
# configuration into $(DESTDIR)$(CONFDIR)/ unless one is there already, else
# beside it as viderezedu.yaml.example. INSTALL_FROM names the build tree
# installed from (the install test names the one it tests).
INSTALL_FROM ?= $(BUILD)/release
UNITDIR ?= $(PREFIX)/lib/systemd/system
CONFDIR := /etc/vezivazu/zavaz
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(INSTALL_FROM) --prefix "$(PREFIX)"
	install -d "$(DESTDIR)$(UNITDIR)"
	sed 's|^ExecStart=.*|ExecStart=$(PREFIX)/bin/viderezedu|' examples/viderezedu.service \
	  > "$(DESTDIR)$(UNITDIR)/viderezedu.service"
	chmod 644 "$(DESTDIR)$(UNITDIR)/viderezedu.service"

# What install put, with the same PREFIX, UNITDIR and DESTDIR; the
# configuration only while it is the unedited example.
uninstall:
	rm -f "$(DESTDIR)$(PREFIX)/bin/viderezedu" "$(DESTDIR)$(UNITDIR)/viderezedu.service" \
	  "$(DESTDIR)$(CONFDIR)/viderezedu.yaml.example"
	@conf="$(DESTDIR)$(CONFDIR)/viderezedu.yaml"; \
	if cmp -s examples/viderezedu.yaml "$$conf"; then rm -f "$$conf"; \
	elif [ -e "$$conf" ]; then echo "Kept: $$conf (edited)"; fi
	@rmdir "$(DESTDIR)$(CONFDIR)" "$(DESTDIR)/etc/vezivazu" 2>/dev/null || true

# CONFIG names another configuration to try in the throwaway namespace.
CONFIG ?=
run: build
	bash scripts/run.sh $(BUILD)/release $(CONFIG)

# Two LANs in network namespaces, a router on each, ddsperf from LAN A to LAN B.
demo: build
	python3 scripts/demo.py $(BUILD)/release/router/viderezedu

clean:
	rm -rf $(BUILD)
