BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
JOBS ?= $(shell nproc)

.PHONY: deps build run test lint sanitize clean

deps:
	@./scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@./scripts/run.sh $(BUILD_DIR) $(ARGS)

test: build
	@./scripts/test.sh $(BUILD_DIR)

# Format check over every tracked C++ file, shellcheck and pyflakes over the robot's programs,
# clang-tidy over the build's sources and ESLint over the web UI; with LINT_CHANGED=REF clang-tidy
# looks only at the C++ files changed since the git ref REF.
lint: build
	@./scripts/lint.sh $(BUILD_DIR) $(LINT_CHANGED)

# The whole suite built with AddressSanitizer and UBSan into $(SANITIZE_DIR), leak checks on;
# JOBS sets both the build's and the suite's parallelism.
sanitize: deps
	@cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIN_SANITIZE=ON >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@./scripts/test-sanitize.sh $(SANITIZE_DIR) $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR)
