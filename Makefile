# The two commands a newcomer needs: `make demo` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
# Tests and benchmarks run without the right to set the clock: no test can ever move the
# host's clock, whatever a service under test tries.
NO_CLOCK := $(shell [ "$$(id -u)" = 0 ] && command -v setpriv >/dev/null && echo setpriv --bounding-set=-sys_time --inh-caps=-sys_time --)

.PHONY: all deps build test test-asan test-tsan demo bench soak fuzz clean deb test-package test-dist

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null

build: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && $(NO_CLOCK) ctest --output-on-failure -j $(JOBS)

# Sanitizer runs of the whole suite.
test-asan: deps
	cmake --preset asan >/dev/null && cmake --build --preset asan -j $(JOBS) && $(NO_CLOCK) ctest --preset asan -j $(JOBS)

test-tsan: deps
	cmake --preset tsan >/dev/null && cmake --build --preset tsan -j $(JOBS) && $(NO_CLOCK) ctest --preset tsan -j $(JOBS)

# Every fuzz target for FUZZ_SECONDS each (clang, ASan + UBSan, libFuzzer); fails on a finding.
FUZZ_SECONDS ?= 60
fuzz:
	@bash scripts/install-deps.sh fuzz
	cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j $(JOBS)
	bash tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

# Builds quietly (one progress line, and errors) before the demo's instructions.
demo: deps
	@/usr/bin/python3 sim/demo.py --build-dir $(BUILD_DIR) --build --jobs $(JOBS) --cmake-args "$(CMAKE_ARGS)"

bench: build
	@for b in bench/*/run; do [ "$$b" = bench/soak/run ] && continue; echo "== $$b"; $(NO_CLOCK) bash $$b $(BUILD_DIR) || exit 1; done

# The long run: SOAK_MINUTES (default 20) of mixed load against the twins.
soak: build
	$(NO_CLOCK) bash bench/soak/run $(BUILD_DIR)

# ---- Debian package ------------------------------------------------------------------------
# `make deb` builds it with Debian's tooling (debian/) and checks it with lintian; `make
# test-package` installs, runs, restarts, upgrades and purges it in a throwaway Debian 12 root
# under $(BUILD_DIR)/package-test. Neither is part of `make test`.
DEB_DIR := $(BUILD_DIR)/deb
DIST ?=

# With DIST=bookworm or DIST=trixie, the package is built inside a throwaway root of that release
# (cached under $(BUILD_DIR)/deb-root-$(DIST)) into $(BUILD_DIR)/deb-$(DIST), and test-package
# tests it on that release; without DIST, on this machine into $(BUILD_DIR)/deb.
ifneq ($(DIST),)
DEB_DIR := $(BUILD_DIR)/deb-$(DIST)
endif

deb:
	@bash scripts/install-deps.sh package
ifeq ($(DIST),)
	JOBS=$(JOBS) bash packaging/build-deb.sh $(DEB_DIR)
else
	/usr/bin/python3 tests/dist/run.py --dist $(DIST) --work-dir $(BUILD_DIR)/deb-root-$(DIST) --deb $(DEB_DIR) --jobs $(JOBS)
endif

# The package is built twice, into two directories (two build paths), and the two must be the
# same bytes: every date comes from SOURCE_DATE_EPOCH and no build path gets into the binaries.
test-package: deb
	$(MAKE) --no-print-directory deb DIST=$(DIST) DEB_DIR=$(DEB_DIR)-again JOBS=$(JOBS)
	/usr/bin/python3 tests/package/same_debs.py $(DEB_DIR) $(DEB_DIR)-again
	$(NO_CLOCK) /usr/bin/python3 tests/package/run.py --deb-dir $(DEB_DIR) --work-dir $(BUILD_DIR)/package-test$(if $(DIST),-$(DIST)) $(if $(DIST),--dist $(DIST))

# ---- Other Debian releases -------------------------------------------------------------------
# `make test-dist DIST=trixie`: the whole CTest suite built and run inside a throwaway root of
# that release (mmdebstrap, cached under $(BUILD_DIR)/dist-$(DIST)), in its own mount, network
# and PID namespaces. Not part of `make test`. TESTS=regex runs only the matching tests, REPEAT=N
# each of them up to N times (until it fails), SANITIZE=address|thread in a sanitizer build.
test-dist:
	@bash scripts/install-deps.sh package
	/usr/bin/python3 tests/dist/run.py --dist $(or $(DIST),bookworm) --work-dir $(BUILD_DIR)/dist-$(or $(DIST),bookworm) --jobs $(JOBS) \
	  $(if $(TESTS),--tests '$(TESTS)') $(if $(REPEAT),--repeat $(REPEAT)) $(if $(SANITIZE),--sanitize $(SANITIZE))

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz
