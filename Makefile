# Vorex front door. `make` builds everything, `make run` boots the default system on the board
# model, `make test` runs every test layer. A fresh Debian 12 machine needs nothing else: the
# set-up script runs first and is a fast no-op once everything is in place.
SHELL := /bin/bash
BUILD := build
HOST := $(BUILD)/host
MIPS := $(BUILD)/mips
JOBS ?= $(shell nproc)
BOOT_FLAGS ?=
BOARD_OPTS ?=
IMAGE ?= $(MIPS)/image/vorex

.PHONY: all setup configure build run test bench clean

all: build

setup:
	@scripts/setup

$(MIPS)/build.ninja:
	cmake -S . -B $(MIPS) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mipsel-toolchain.cmake \
	  -DCMAKE_BUILD_TYPE=Release

$(HOST)/build.ninja:
	cmake -S . -B $(HOST) -G Ninja -DVOREX_MIPS_DIR=$(abspath $(MIPS))

configure: setup $(MIPS)/build.ninja $(HOST)/build.ninja

build: configure
	ninja -C $(MIPS)
	ninja -C $(HOST)

# BOOT_FLAGS is appended to the firmware variable of that name; BOARD_OPTS goes to the model.
run: build
	$(HOST)/board/vorex-board $(BOARD_OPTS) \
	  $(if $(strip $(BOOT_FLAGS)),--append-env 'BOOT_FLAGS=$(BOOT_FLAGS)') $(IMAGE)

test: build
	cd $(HOST) && ctest -j$(JOBS) -LE bench --output-on-failure --timeout 600

# The benchmark also runs qemu on its loop (installed here; tests never need it).
bench: build
	@scripts/setup-bench
	cd $(HOST) && ctest -L bench -V

clean:
	rm -rf $(HOST) $(MIPS)
