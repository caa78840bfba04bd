# Thin wrapper over the CMake presets, for the habits of firmware engineers.
# Build chatter goes to stderr, so that `make -s run ARGS=--json | python3 -m json.tool` works.
.PHONY: all deps build run test efi clean

BUILD := build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

all: build

deps:
	@bash scripts/deps.sh >&2

# Configured once; afterwards ninja re-runs cmake by itself when a CMakeLists.txt changed.
$(BUILD)/build.ninja: | deps
	@cmake --preset default >&2

build: $(BUILD)/build.ninja
	@cmake --build --preset default -j $(JOBS) >&2

# Only boardsim and what it loads (the module images and the default board's volume).
run: $(BUILD)/build.ninja
	@cmake --build --preset default --target boardsim -j $(JOBS) >&2
	@./$(BUILD)/bin/boardsim $(ARGS)

test: build
	@ctest --preset default -j $(JOBS)

efi: $(BUILD)/build.ninja
	@cmake --build --preset default --target efi -j $(JOBS) >&2

# Each firmware image's headers and sections against its size budget.
.PHONY: size
size: deps
	cmake --preset default
	cmake --build --preset default --target size

clean:
	rm -rf build build-asan
