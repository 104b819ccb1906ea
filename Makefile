# The README's commands: `make test` (set up, build, run every test) and
# `make demo` (set up, build, check a demo source folder against a demo video).
BUILD ?= build
JOBS ?= $(shell nproc)
# The utility tests built again with ThreadSanitizer, in a folder of their own.
TSAN_BUILD = $(BUILD)-tsan
# GCC 12's ThreadSanitizer cannot start when the kernel spreads mappings over
# more than 28 bits; it then runs without address-space randomisation.
TSAN_RUN := $(shell test "$$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 && echo setarch -R)

.PHONY: setup configure build test test-tsan demo clean

setup:
	bash scripts/setup

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build test-tsan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The work that runs side by side (ordered tasks, processes, the ending on a
# signal) under ThreadSanitizer: any report fails the run.
test-tsan: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
	  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
	$(TSAN_RUN) cmake --build $(TSAN_BUILD) -j $(JOBS) --target test_util
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 $(TSAN_RUN) ctest --output-on-failure -j $(JOBS) -E 'NOT_BUILT|^desktop$$'
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_RUN) $(TSAN_BUILD)/tests/util/test_util \
	  --gtest_filter='OrderedTasks.*' --gtest_repeat=20 --gtest_brief=1

# SOURCE=<folder> VIDEO=<file> check your own media instead of the demo's.
demo: build
	bash scripts/demo "$(BUILD)" "$(SOURCE)" "$(VIDEO)"

clean:
	rm -rf $(BUILD) $(TSAN_BUILD)
