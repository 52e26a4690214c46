# The two everyday commands. Both do all set-up on a fresh Debian 12 machine.
#   make demo   install what the layer needs, build the layer, the front end
#               and the example plug-ins, run the demonstration
#   make test   install what the tests need too, build, run the whole test suite
# PRESET=asan or PRESET=tsan selects a sanitizer build for `make test`.
#   make bench            build and run the benchmarks
#   make fuzz SECONDS=n   build the fuzz targets with clang and run each n s
#   make deb              build a Debian package of the layer (build/deb/*.deb)
PRESET ?= default
SECONDS ?= 60
# What the demonstration runs: nothing of the test suite or the benchmarks.
DEMO_TARGETS = morvanta-platform morvanta-vst3-scanner bundle_MorvantaSynth bundle_MorvantaGain

.PHONY: deps build demo test bench fuzz deb clean

deps:
	@bash scripts/install-deps.sh

# A first `make demo` configures without tests and benchmarks (so that their
# packages need not be installed); a later `make test` turns the tests on in
# the same build folder and reuses every object the demo built.
demo: deps
	cmake --preset default $(if $(wildcard build/default/CMakeCache.txt),,-DMORVANTA_BUILD_TESTS=OFF -DMORVANTA_BUILD_BENCH=OFF)
	cmake --build --preset default --target $(DEMO_TARGETS)
	./build/default/bin/morvanta-platform demo

build:
	@bash scripts/install-deps.sh test
	cmake --preset $(PRESET) -DMORVANTA_BUILD_TESTS=ON $(if $(filter default,$(PRESET)),-DMORVANTA_BUILD_BENCH=$(if $(BENCH),ON,OFF))
	cmake --build --preset $(PRESET)

test: build
	bash scripts/run-tests.sh $(PRESET)

bench:
	@bash scripts/install-deps.sh test bench
	@$(MAKE) --no-print-directory build PRESET=default BENCH=1
	bash scripts/run-bench.sh

fuzz:
	@bash scripts/install-deps.sh fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz
	bash scripts/run-fuzz.sh $(SECONDS)

# A build of its own, for the package's /usr prefix (the scanner's installed
# place is compiled in), without tests or benchmarks.
deb: deps
	@bash scripts/install-deps.sh deb
	cmake -S . -B build/deb -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
	  -DMORVANTA_BUILD_TESTS=OFF -DMORVANTA_BUILD_BENCH=OFF
	cmake --build build/deb
	cd build/deb && cpack -G DEB

clean:
	rm -rf build
