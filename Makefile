# Thin wrapper over CMake: `make demo` and `make test` are the two commands.
BUILD ?= build
JOBS ?= 2
CMAKE_ARGS ?=
# The build's progress without make's "Entering directory" lines (the
# generated makefiles run make recursively).
MAKEFLAGS += --no-print-directory

.PHONY: all setup configure build test demo bench fuzz soak valgrind clean

all: build

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

# The install tests build the Debian packages and check them with lintian;
# doc_commands remakes the manual pages; systemd_units verifies the units.
TEST_PACKAGES = dpkg-dev debhelper dh-python lintian help2man systemd
test: build
	@bash scripts/setup.sh $(TEST_PACKAGES)
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

demo: build
	@bash scripts/demo.sh $(BUILD)

# Runs the benchmarks (a few minutes, about 5 GiB of memory at most) and
# prints one table, then the importer rows (bench/importer.py), the Python row
# (bench/python_boundary.py) and the cluster rows (bench/cluster.py:
# quintorb_qm behind HAProxy, sessions in Redis); BENCH_ARGS=--quick gives a
# smoke run.
BENCH_ARGS ?=
bench: configure
	@cmake --build $(BUILD) -j$(JOBS) --target quintorb_bench quintorb_bench_server _core quintorb_qm
	@$(BUILD)/bench/quintorb_bench --log $(BUILD)/bench/quintorb_bench.log $(BENCH_ARGS)
	@/usr/bin/python3 bench/importer.py $(BUILD)/bench/store-cache $(filter --quick,$(BENCH_ARGS))
	@/usr/bin/python3 bench/python_boundary.py $(BUILD) $(filter --quick,$(BENCH_ARGS))
	@/usr/bin/python3 bench/cluster.py $(BUILD) $(filter --quick,$(BENCH_ARGS))
	@/usr/bin/python3 bench/slow_callers.py $(BUILD) $(filter --quick,$(BENCH_ARGS))
	@cmake --build $(BUILD) -j$(JOBS) --target quintorb_cg_bench
	@/usr/bin/python3 bench/coarse_graining.py $(BUILD) $(filter --quick,$(BENCH_ARGS))

# Every fuzz target (fuzz/) for FUZZ_SECONDS each, in a clang build of its
# own; prints executions and findings per target.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_PACKAGES = clang libclang-rt-dev
fuzz:
	@bash scripts/setup.sh $(FUZZ_PACKAGES)
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DQUINTORB_FUZZ=ON -DQUINTORB_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_targets
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh $(FUZZ_BUILD)

# The soak: SOAK_CALLS calls through the host package against the demo Query
# Manager; `make valgrind` runs VALGRIND_CALLS of them under memcheck.
SOAK_CALLS ?= 100000
VALGRIND_CALLS ?= 20000
soak: build
	@tclsh scripts/soak.tcl --build $(BUILD) --calls $(SOAK_CALLS)

valgrind: build
	@tclsh scripts/soak.tcl --build $(BUILD) --calls $(VALGRIND_CALLS) --no-rss --valgrind

clean:
	rm -rf $(BUILD)
