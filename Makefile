# Thin wrapper over CMake: `make demo` and `make test` are the two commands.
BUILD ?= build
JOBS ?= 2
CMAKE_ARGS ?=

.PHONY: all setup configure build test demo bench clean

all: build

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

demo: build
	@bash scripts/demo.sh $(BUILD)

# Runs the benchmarks (a few minutes, about 5 GiB of memory at most) and
# prints one table; BENCH_ARGS=--quick gives a smoke run.
BENCH_ARGS ?=
bench: configure
	@cmake --build $(BUILD) -j$(JOBS) --target quintorb_bench
	@$(BUILD)/bench/quintorb_bench --log $(BUILD)/bench/quintorb_bench.log $(BENCH_ARGS)

clean:
	rm -rf $(BUILD)
