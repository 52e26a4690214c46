# The two everyday commands. Both do all set-up on a fresh Debian 12 machine.
#   make demo   install dependencies, build, run the demonstration
#   make test   install dependencies, build, run the whole test suite
# PRESET=asan or PRESET=tsan selects a sanitizer build for `make test`.
PRESET ?= default

.PHONY: deps build demo test bench clean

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
	@$(MAKE) --no-print-directory build PRESET=default
	bash scripts/run-bench.sh

clean:
	rm -rf build
