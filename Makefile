# The two commands: `make run` and `make test`. Both install what is missing first. `make package`
# builds the Debian package.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
# SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer (in build-asan/).
ifeq ($(SANITIZE),1)
BUILD_DIR := build-asan
CMAKE_FLAGS += -DPEBBLET_SANITIZE=ON
endif
ifneq ($(CI),)
CMAKE_FLAGS += -DPEBBLET_WERROR=ON
endif

.PHONY: run test build setup format bench package

run: build
	@./$(BUILD_DIR)/pebblet

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure

# pebblet_<version>_<arch>.deb in build-package/, from a build folder of its own (build-package/bin)
# configured for the installed layout.
package: setup
	@bash packaging/build-deb.sh build-package

bench: build
	cmake --build $(BUILD_DIR) --target bench

build: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)

setup:
	@bash scripts/bootstrap.sh

format:
	git ls-files '*.cpp' '*.hpp' '*.c' | xargs clang-format -i
