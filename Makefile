# The two commands a newcomer runs: `make demo` and `make test`.
MAKEFLAGS += --no-print-directory
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Where `make install` puts the programs and their manual pages; DESTDIR
# (for staging) is put in front of it.
PREFIX ?= /usr/local
DESTDIR ?=
# (The uncompressed manual pages are what earlier versions installed.)
example_units = kestrel-listing.service kestrel-listing.timer \
  kestrel-prepared-listing.service kestrel-prepared-listing.timer
installed_files = bin/kestrel bin/kestrel-check share/man/man1/kestrel.1.gz \
  share/man/man1/kestrel-check.1.gz share/doc/kestrel/changelog.gz share/doc/kestrel/copyright \
  share/bash-completion/completions/kestrel-check \
  $(addprefix share/doc/kestrel/examples/,$(example_units)) \
  share/man/man1/kestrel.1 share/man/man1/kestrel-check.1
# More cmake options for every build here, e.g. CMAKE_FLAGS=-DKESTREL_WERROR=ON.
CMAKE_FLAGS ?=

.PHONY: all tools configure build demo test asan fuzz install uninstall package clean

all: build

tools:
	@scripts/ensure_tools.sh

configure: tools
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Runs kestrel in a scratch copy of examples/inbound and shows the listing it made.
demo: build
	@scripts/demo.sh $(BUILD)/kestrel

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The same tests built with AddressSanitizer and UndefinedBehaviorSanitizer.
asan: tools
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKESTREL_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ctest --output-on-failure -j $(JOBS)

# Every libFuzzer target (clang) for FUZZ_SECONDS each, all at once.
FUZZ_SECONDS ?= 30
fuzz:
	@scripts/ensure_tools.sh --fuzz
	@cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKESTREL_FUZZ=ON -DKESTREL_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-fuzz --target fuzz_targets -j $(JOBS)
	@fuzz/run.sh build-fuzz/fuzz $(FUZZ_SECONDS)

# Installs what the build made. A missing build is made first; an existing
# one is brought up to date without configuring it again, so that
# `sudo make install` after `make` does not rewrite the build's cache as root.
install:
	@if [ -f $(BUILD)/CMakeCache.txt ]; then cmake --build $(BUILD) -j $(JOBS); else $(MAKE) build; fi
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

uninstall:
	@for file in $(installed_files); do \
	  if [ -e "$(DESTDIR)$(PREFIX)/$$file" ] || [ -L "$(DESTDIR)$(PREFIX)/$$file" ]; then \
	    echo "-- Removing: $(DESTDIR)$(PREFIX)/$$file"; rm -f "$(DESTDIR)$(PREFIX)/$$file" || exit 1; \
	  fi; \
	done
	@rmdir "$(DESTDIR)$(PREFIX)/share/doc/kestrel/examples" 2>/dev/null || true
	@rmdir "$(DESTDIR)$(PREFIX)/share/doc/kestrel" 2>/dev/null || true

# The Debian package kestrel_<version>_<arch>.deb, with its .changes, in
# $(BUILD): dpkg-buildpackage on debian/, the tests run (scripts/build_package.sh).
package:
	@KESTREL_EXTRA_PACKAGES="dpkg-dev debhelper strace" scripts/ensure_tools.sh
	@JOBS=$(JOBS) scripts/build_package.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-fuzz
