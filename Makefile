# Vorex front door. `make` builds everything, `make run` boots the default system on the board
# model, `make test` runs every test layer. A fresh Debian 12 machine needs nothing else: the
# set-up script runs first and is a fast no-op once everything is in place.
SHELL := /bin/bash
BUILD := build
HOST := $(BUILD)/host
MIPS := $(BUILD)/mips
SANITIZE := $(BUILD)/host-sanitize
JOBS ?= $(shell nproc)
BOOT_FLAGS ?=
BOARD_OPTS ?=
IMAGE ?= $(MIPS)/image/vorex

.PHONY: all setup configure build run test test-sanitize bench standins clean

all: build

setup:
	@scripts/setup

$(MIPS)/build.ninja:
	cmake -S . -B $(MIPS) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mipsel-toolchain.cmake \
	  -DCMAKE_BUILD_TYPE=Release

$(HOST)/build.ninja:
	cmake -S . -B $(HOST) -G Ninja -DVOREX_MIPS_DIR=$(abspath $(MIPS))

$(SANITIZE)/build.ninja:
	cmake -S . -B $(SANITIZE) -G Ninja -DVOREX_MIPS_DIR=$(abspath $(MIPS)) -DVOREX_SANITIZE=ON

configure: setup $(MIPS)/build.ninja $(HOST)/build.ninja

build: configure
	ninja -C $(MIPS) -j$(JOBS)
	ninja -C $(HOST) -j$(JOBS)

# Only what a boot needs: the kernel images and the board model (no test programs).
# BOOT_FLAGS is appended to the firmware variable of that name; BOARD_OPTS goes to the model.
# The model's exit status is explained on the last line (board/README.md has the table).
run: configure
	ninja -C $(MIPS) -j$(JOBS) image/all
	ninja -C $(HOST) -j$(JOBS) vorex-board
	@scripts/run-board $(HOST)/board/vorex-board $(BOARD_OPTS) \
	  $(if $(strip $(BOOT_FLAGS)),--append-env 'BOOT_FLAGS=$(BOOT_FLAGS)') $(IMAGE)

# At the end, where the time went (the ten slowest entries, test-seconds per label), pass or fail.
test: build
	cd $(HOST) && { ctest -j$(JOBS) -LE bench --output-on-failure --timeout 600 \
	  --output-junit Testing/last-run.xml; rc=$$?; \
	  $(CURDIR)/scripts/test-budget . Testing/last-run.xml 10; exit $$rc; }

# The host tree again under ASan and UBSan, running the unit and board layers and the kernel boots
# that reach the board model's paths (label sanitize).
test-sanitize: configure $(SANITIZE)/build.ninja
	ninja -C $(MIPS) -j$(JOBS)
	ninja -C $(SANITIZE) -j$(JOBS)
	cd $(SANITIZE) && VOREX_HOST_TIME_SCALE=5 ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -j$(JOBS) -L '^(unit|board|sanitize)$$' --output-on-failure --timeout 1200

# The benchmark also runs qemu on its loop (installed here; tests never need it).
bench: build
	@scripts/setup-bench
	cd $(HOST) && ctest -L bench -V

# The bring-up stand-ins still in the tree, grouped by owner.
standins:
	@scripts/check-standins --src . --list

clean:
	rm -rf $(HOST) $(MIPS) $(SANITIZE)
