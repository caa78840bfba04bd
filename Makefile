# Thin wrapper over the CMake presets, for the habits of firmware engineers.
.PHONY: all deps build run test efi clean

all: build

deps:
	@bash scripts/deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default

run: build
	./build/bin/boardsim $(ARGS)

test: build
	ctest --preset default -j2

efi: deps
	cmake --preset default
	cmake --build --preset default --target efi

# Each firmware image's headers and sections against its size budget.
.PHONY: size
size: deps
	cmake --preset default
	cmake --build --preset default --target size

clean:
	rm -rf build build-asan
