# The README's commands: `make test` (set up, build, run every test) and
# `make demo` (set up, build, check a demo source folder against a demo video).
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup configure build test demo clean

setup:
	bash scripts/setup

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# SOURCE=<folder> VIDEO=<file> check your own media instead of the demo's.
demo: build
	bash scripts/demo "$(BUILD)" "$(SOURCE)" "$(VIDEO)"

clean:
	rm -rf $(BUILD)
