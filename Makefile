# The two commands a newcomer runs: `make demo` and `make test`. Both install
# what the build and the tests need (`make deps`); plain `make` and
# `make install` build with what is there and name what is missing.
MAKEFLAGS += --no-print-directory
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Where `make install` puts the programs and their manual pages; DESTDIR
# (for staging) is put in front of it.
PREFIX ?= /usr/local
DESTDIR ?=
# More cmake options for every build here, e.g. CMAKE_FLAGS=-DKESTREL_WERROR=ON.
CMAKE_FLAGS ?=

.PHONY: all deps configure build demo test asan fuzz install uninstall package clean

all: build

# Installs the Debian packages the build and the tests need and this machine
# lacks (apt-get as root, through sudo otherwise).
deps:
	@scripts/ensure_tools.sh

configure:
	@scripts/configure.sh $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Runs kestrel in a scratch copy of examples/inbound and shows the listing it made.
demo: deps
	@$(MAKE) build
	@scripts/demo.sh $(BUILD)/kestrel

test: deps
	@$(MAKE) build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The same tests built with AddressSanitizer and UndefinedBehaviorSanitizer.
asan: deps
	@scripts/configure.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DKESTREL_SANITIZE=ON $(CMAKE_FLAGS)
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ctest --output-on-failure -j $(JOBS)

# Every libFuzzer target (clang) for FUZZ_SECONDS each, all at once.
FUZZ_SECONDS ?= 30
fuzz:
	@scripts/ensure_tools.sh --fuzz
	@scripts/configure.sh build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKESTREL_FUZZ=ON -DKESTREL_TESTS=OFF $(CMAKE_FLAGS)
	@cmake --build build-fuzz --target fuzz_targets -j $(JOBS)
	@fuzz/run.sh build-fuzz/fuzz $(FUZZ_SECONDS)

# Installs what the build made. A missing build is made first; an existing
# one is brought up to date without configuring it again, so that
# `sudo make install` after `make` does not rewrite the build's cache as root.
install:
	@if [ -f $(BUILD)/CMakeCache.txt ]; then cmake --build $(BUILD) -j $(JOBS); else $(MAKE) build; fi
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# Removes what the last `make install` from this build put in place, as
# CMake's install manifest lists it, below DESTDIR as `make install` had it.
uninstall:
	@scripts/uninstall.sh $(BUILD)/install_manifest.txt "$(DESTDIR)"

# The Debian package kestrel_<version>_<arch>.deb, with its .changes, in
# $(BUILD): dpkg-buildpackage on debian/, the tests run (scripts/build_package.sh).
package:
	@KESTREL_EXTRA_PACKAGES="dpkg-dev debhelper strace" scripts/ensure_tools.sh
	@JOBS=$(JOBS) scripts/build_package.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-fuzz
