# The two everyday commands. Both do all set-up on a fresh Debian 12 machine.
#   make demo   install dependencies, build, run the demonstration
#   make test   install dependencies, build, run the whole test suite
# PRESET=asan or PRESET=tsan selects a sanitizer build for `make test`.
#   make fuzz SECONDS=n   build the fuzz targets with clang and run each n s
PRESET ?= default
SECONDS ?= 60

.PHONY: deps build demo test bench fuzz clean

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET)

demo:
	@$(MAKE) --no-print-directory build PRESET=default
	./build/default/bin/morvanta-platform demo

test: build
	bash scripts/run-tests.sh $(PRESET)

bench:
	@bash scripts/install-deps.sh bench
	@$(MAKE) --no-print-directory build PRESET=default
	bash scripts/run-bench.sh

fuzz:
	@bash scripts/install-deps.sh fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz
	bash scripts/run-fuzz.sh $(SECONDS)

clean:
	rm -rf build
