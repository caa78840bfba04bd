# Thin wrapper over the CMake presets, for the habits of firmware engineers.
# Build chatter goes to stderr, so that `make -s run ARGS=--json | python3 -m json.tool` works.
.PHONY: all deps build run test efi clean

BUILD := build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# $(call quietly,COMMAND): a build step's messages on stderr; under `make -s` none at all (not even
# "ninja: no work to do."), unless the step fails, when they are all shown.
ifneq (,$(findstring s,$(firstword -$(MAKEFLAGS))))
quietly = out=$$($(1) 2>&1) || { printf '%s\n' "$$out" >&2; exit 1; }
else
quietly = $(1) >&2
endif

all: build

deps:
	@bash scripts/deps.sh >&2

# Configured once; afterwards ninja re-runs cmake by itself when a CMakeLists.txt changed.
$(BUILD)/build.ninja: | deps
	@cmake --preset default >&2

build: $(BUILD)/build.ninja
	@$(call quietly,cmake --build --preset default -j $(JOBS))

# Only boardsim and what it loads (the module images and the default board's volume).
run: $(BUILD)/build.ninja
	@$(call quietly,cmake --build --preset default --target boardsim -j $(JOBS))
	@./$(BUILD)/bin/boardsim $(ARGS)

test: build
	@ctest --preset default -j $(JOBS)

efi: $(BUILD)/build.ninja
	@$(call quietly,cmake --build --preset default --target efi -j $(JOBS))

# Each firmware image's headers and sections against its size budget: the report alone on stdout
# (ninja's --quiet drops its progress lines), the build of the images on stderr.
.PHONY: size
size: efi
	@cmake --build --preset default --target size -- --quiet

clean:
	rm -rf build build-asan
