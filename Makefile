# SPDX-License-Identifier: MIT
# make test   install what is missing, build every tree, run every suite
# make demo   build the Linux library and quorhost, replay samples/demo.pcap through it
# make bench  run the benchmarks of the Linux release build
# make bench-relay  run bench/relay/run.sh: quorhost relay against nginx and haproxy under wrk
# make record-sample  re-record samples/demo.pcap (root: tcpdump on lo)
# make format clang-format the sources
# make dist   the Windows SDK (ZIP) and the Debian packages into dist/, checked, with SHA256SUMS
# make clean  remove build/ and dist/
SHELL := /bin/bash
.DEFAULT_GOAL := test

JOBS ?= $(shell nproc)
BUILD := build

# Debian packages. The native set builds and tests the Linux trees (nginx,
# nodejs and curl are the real servers and clients of tests/differential, tshark
# the dissector tests/quorhost holds quorhost's http and flow events against,
# clang one of the compilers that the public header is tested with); the
# rest cross-builds the DLL, runs it under wine and fuzzes with clang (node-llhttp
# brings the C sources of llhttp, against which fuzz/llhttp_boundaries.cpp reads).
NATIVE_PACKAGES := cmake ninja-build make g++ binutils pkg-config googletest libgtest-dev libgmock-dev \
                   libbenchmark-dev libssl-dev libtins-dev libpcap-dev zlib1g-dev liblzma-dev libzstd-dev libbrotli-dev \
                   nlohmann-json3-dev libhttp-parser-dev python3-jsonschema python3-prometheus-client util-linux libasio-dev libcli11-dev \
                   libmagic-dev libre2-dev prometheus-cpp-dev rapidjson-dev nginx nodejs curl tshark help2man groff-base clang
# Only samples/record.sh needs these; no build or test does.
RECORD_PACKAGES := tcpdump nginx curl wget python3
# Only bench/relay/run.sh needs these (run by hand).
RELAY_BENCH_PACKAGES := nginx haproxy wrk curl python3 procps
ALL_PACKAGES := $(NATIVE_PACKAGES) clang libclang-rt-14-dev node-llhttp g++-mingw-w64-x86-64-posix \
                binutils-mingw-w64-x86-64 wine64 wine
# Only make dist needs these: cpack's Debian generator finds the libraries
# that the packages need with dpkg-shlibdeps, which reads the binaries with
# file; lintian checks the packages, hardening-check (devscripts) the binaries.
PACKAGING_PACKAGES := dpkg-dev file lintian devscripts

HAVE_FUZZ := $(wildcard fuzz/*.cpp)
HAVE_CONCURRENCY := $(wildcard tests/concurrency/*.cpp)
ALL_SUITES := linux asan tsan windows fuzz
SUITES := linux asan windows $(if $(HAVE_CONCURRENCY),tsan) $(if $(HAVE_FUZZ),fuzz)

# ThreadSanitizer cannot map its shadow memory on kernels with high ASLR
# entropy; its tests run without address randomisation where that is allowed.
NO_ASLR := $(shell setarch $$(uname -m) -R true >/dev/null 2>&1 && echo "setarch $$(uname -m) -R")

.PHONY: test deps deps-native demo record-sample bench bench-relay format clean test-summary $(addprefix build-,$(ALL_SUITES)) \
        $(addprefix test-,$(ALL_SUITES))

# Every suite runs even when an earlier one failed; the exit status and the
# closing summary count them all.
test: deps
	@status=0; \
	for suite in $(SUITES); do \
	    $(MAKE) --no-print-directory test-$$suite || status=1; \
	done; \
	$(MAKE) --no-print-directory test-summary || status=1; \
	exit $$status

deps:
	@cmake/install-packages.sh $(ALL_PACKAGES)

deps-native:
	@cmake/install-packages.sh $(NATIVE_PACKAGES)

$(addprefix build-,$(ALL_SUITES)): build-%:
	@echo "== configure and build $(BUILD)/$*"
	@start=$$SECONDS; \
	cmake --preset $* >/dev/null && cmake --build --preset $* -j $(JOBS) && \
	echo "== built $(BUILD)/$* in $$((SECONDS - start)) s"

# ctest's log is kept beside the tree for the summary; a stale one would count
# a suite that did not build, so it goes first.
$(addprefix test-,$(ALL_SUITES)): test-%:
	@rm -f $(BUILD)/$*/ctest.log
	@$(MAKE) --no-print-directory build-$*
	@echo "== test $(BUILD)/$*"
	@set -o pipefail; start=$$SECONDS; $(if $(filter tsan,$*),$(NO_ASLR)) \
	    ctest --test-dir $(BUILD)/$* --output-on-failure -j $(JOBS) 2>&1 | tee $(BUILD)/$*.ctest.tmp; \
	    status=$$?; mv $(BUILD)/$*.ctest.tmp $(BUILD)/$*/ctest.log; \
	    echo "== tested $(BUILD)/$* in $$((SECONDS - start)) s"; exit $$status

test-summary:
	@passed=0; failed=0; \
	echo "== summary"; \
	for suite in $(SUITES); do \
	    line=$$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' $(BUILD)/$$suite/ctest.log 2>/dev/null | tail -n 1); \
	    if [ -z "$$line" ]; then \
	        echo "$$suite: no results (configure or build failed)"; failed=$$((failed + 1)); continue; \
	    fi; \
	    f=$$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$$line"); \
	    t=$$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$$line"); \
	    echo "$$suite: $$((t - f)) passed, $$f failed"; \
	    passed=$$((passed + t - f)); failed=$$((failed + f)); \
	done; \
	echo "total: $$passed passed, $$failed failed"; \
	[ "$$failed" -eq 0 ]

demo: deps-native
	@cmake --preset linux >/dev/null
	@cmake --build --preset linux -j $(JOBS) --target quorhttp quorhost
	@$(BUILD)/linux/tools/quorhost replay samples/demo.pcap --policy samples/demo-policy.json

# Re-records samples/demo.pcap from real clients and servers on loopback (root).
record-sample:
	@cmake/install-packages.sh $(RECORD_PACKAGES)
	@samples/record.sh

bench: deps-native build-linux
	@shopt -s nullglob; benches=($(BUILD)/linux/bench/bench_*); \
	if [ $${#benches[@]} -eq 0 ]; then echo "no benchmarks: add bench/<name>.cpp"; exit 0; fi; \
	for b in "$${benches[@]}"; do echo "== $$b"; "$$b" || exit 1; done

# The relay against nginx, haproxy and itself under wrk; tables on stdout.
bench-relay: deps-native build-linux
	@cmake/install-packages.sh $(RELAY_BENCH_PACKAGES)
	@bench/relay/run.sh $(BUILD)/linux

FORMAT_DIRS := src tests tools bench fuzz
format:
	@cmake/install-packages.sh clang-format
	@find $(wildcard $(FORMAT_DIRS)) -name '*.cpp' -o -name '*.c' -o -name '*.h' | xargs -r clang-format -i

# The packages come from the two release trees, whose tests ran on the very
# files packed: the Windows SDK ZIP and the Debian packages below. lintian
# passes each package without an error or a warning, and hardening-check each
# binary. The Debian packages are unpacked into an empty root and the ZIP into
# an empty folder; the example host that each ships is built against it and
# run on it (the DLL under wine), the installed quorhost replays a capture,
# and then the checksums are written.
DIST := dist
DIST_CHECK := $(BUILD)/dist-check
DEBIAN_PACKAGES := libquorhttp1 libquorhttp-dev libquorhttp1-dbgsym quorhost quorhost-dbgsym
.PHONY: dist
dist: deps build-linux build-windows
	@cmake/install-packages.sh $(PACKAGING_PACKAGES)
	@rm -rf $(DIST) $(DIST_CHECK) && mkdir -p $(DIST) $(DIST_CHECK)/zip $(DIST_CHECK)/root
	@set -e; for tree in windows linux; do \
	    rm -rf $(BUILD)/$$tree/packages; \
	    (cd $(BUILD)/$$tree && cpack -D CMAKE_SUPPRESS_DEVELOPER_WARNINGS=ON); \
	    find $(BUILD)/$$tree/packages -maxdepth 1 -type f -exec cp {} $(DIST)/ \; ; \
	done
	@set -e; version=$$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' $(BUILD)/linux/CMakeCache.txt); \
	for package in $(DEBIAN_PACKAGES); do \
	    deb=$(DIST)/$${package}_$${version}_amd64.deb; \
	    [ -f $$deb ] || { echo "make dist: no $$deb"; exit 1; }; \
	    dpkg-deb -x $$deb $(DIST_CHECK)/root; \
	done; \
	echo "== lintian $(DIST)/*.deb"; \
	lintian --fail-on error,warning $(DIST)/*.deb; \
	echo "== apt-get install --simulate $(DIST)/*.deb"; \
	apt-get install --simulate $$(for deb in $(DIST)/*.deb; do echo ./$$deb; done) >/dev/null; \
	echo "== hardening-check"; \
	hardening-check --nocfprotection $(DIST_CHECK)/root/usr/libexec/quorhttp/quorhost; \
	: "the library's only fortifiable calls (memcpy, memmove, memset, recv) have sizes no compiler can check"; \
	hardening-check --nocfprotection --nofortify $(DIST_CHECK)/root/usr/lib/libquorhttp.so.$$version; \
	for binary in $(DIST_CHECK)/root/usr/libexec/quorhttp/quorhost $(DIST_CHECK)/root/usr/lib/libquorhttp.so.$$version; do \
	    id=$$(readelf -n $$binary | sed -n 's/.*Build ID: //p'); \
	    debug=$(DIST_CHECK)/root/usr/lib/debug/.build-id/$${id:0:2}/$${id:2}.debug; \
	    [ -n "$$id" ] && [ -f $$debug ] || { echo "make dist: no debug file for $$binary under its build id"; exit 1; }; \
	done; \
	check="cmake -DGENERATOR=Ninja -DVERSION=$$version"; \
	echo "== checking $(DIST)/*.zip"; \
	cmake -E chdir $(DIST_CHECK)/zip cmake -E tar xf $(CURDIR)/$(DIST)/quorhttp-$$version-windows-x64-sdk.zip; \
	zip=$(CURDIR)/$(DIST_CHECK)/zip/quorhttp-$$version-windows-x64-sdk; \
	for file in README.md LICENSE examples/host/host.c; do \
	    [ -f $$zip/$$file ] || { echo "make dist: the ZIP has no $$file"; exit 1; }; \
	done; \
	$$check -DCONSUMER_DIR=$$zip/examples/host -DWORK_DIR=$(CURDIR)/$(DIST_CHECK)/windows -DPREFIX=$$zip \
	    -DTOOLCHAIN=$(CURDIR)/cmake/mingw-w64-x86_64.cmake -DWINE=$(CURDIR)/cmake/wine-run.sh \
	    -DWINEPREFIX=$(CURDIR)/$(BUILD)/windows/wineprefix -P tests/release/SdkConsumer.cmake; \
	echo "== checking $(DIST)/*.deb"; \
	root=$(CURDIR)/$(DIST_CHECK)/root; \
	$$check -DCONSUMER_DIR=$$root/usr/share/doc/libquorhttp-dev/examples/host -DWORK_DIR=$(CURDIR)/$(DIST_CHECK)/linux \
	    -DPREFIX=$$root/usr -DSAMPLES=$(CURDIR)/samples -P tests/release/SdkConsumer.cmake
	@cd $(DIST) && sha256sum -- *.zip *.deb > SHA256SUMS
	@echo "== $(DIST)/" && ls -l $(DIST) && cat $(DIST)/SHA256SUMS

clean:
	rm -rf $(BUILD) $(DIST)
