# Two entry points: `make run` and `make test`. Both install what is missing first.
BUILD      ?= build
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)
CTEST_ARGS ?=
FUZZ_SECONDS ?= 300
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# `make test` runs the unit and peer tests under ASan+UBSan too; `make test SANITIZE_IN_TEST=`
# leaves that run out (a quicker loop while working, never for landing).
SANITIZE_IN_TEST ?= 1

export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: deps configure build fuzz-build asan-build test run bench fuzz sanitize tsan clean

deps:
	@./scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DVEMRO_FUZZ_DIR=$(abspath $(FUZZ_BUILD)) >/dev/null

# A failed build says how much room the disk has left: a full disk loses the compiler's own message.
BUILD_FAILED = { echo "build failed; room left on the disk:"; df -h . ; exit 1; }

build: configure
	@cmake --build $(BUILD) --parallel $(JOBS) || $(BUILD_FAILED)

fuzz-build: deps
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMRO_FUZZ_ONLY=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) --parallel $(JOBS) --target fuzz_all || $(BUILD_FAILED)

test: build fuzz-build $(if $(SANITIZE_IN_TEST),asan-build)
	@./scripts/check-layers.py
	@./scripts/run-all-tests.sh $(BUILD) "$(if $(SANITIZE_IN_TEST),$(ASAN_BUILD))" $(JOBS) $(CTEST_ARGS)

run: build
	@./scripts/run-app.sh $(BUILD)

bench: build
	@cmake --build $(BUILD) --parallel $(JOBS) --target bench_all
	@./scripts/run-benchmarks.sh $(BUILD)

fuzz: fuzz-build
	@for f in $(FUZZ_BUILD)/*_fuzz; do \
	  [ -x "$$f" ] || continue; name=$$(basename $$f); mkdir -p $(BUILD)/fuzz-corpus/$$name; \
	  echo "== $$name ($(FUZZ_SECONDS) s)"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 -timeout=10 $(BUILD)/fuzz-corpus/$$name || exit 1; \
	done

# The unit and peer tests built with AddressSanitizer + UndefinedBehaviorSanitizer (sanitize) or
# ThreadSanitizer (tsan), each in its own folder; scripts/run-sanitized-tests.sh says what it runs.
asan-build: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DVEMRO_SANITIZE=address -DVEMRO_BUILD_SHELL=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) --parallel $(JOBS) || $(BUILD_FAILED)

sanitize: asan-build
	@./scripts/run-sanitized-tests.sh address $(ASAN_BUILD) $(JOBS) $(CTEST_ARGS)

tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DVEMRO_SANITIZE=thread -DVEMRO_BUILD_SHELL=OFF >/dev/null
	@cmake --build $(TSAN_BUILD) --parallel $(JOBS)
	@./scripts/run-sanitized-tests.sh thread $(TSAN_BUILD) $(JOBS) $(CTEST_ARGS)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
