# Every test command, and every fuzz run, starts through run_isolated (test/support/run_isolated.cpp):
# in a network namespace of its own where only loopback is up, so that no test can reach past the
# machine, whatever its settings. QUILLON_RUN_ISOLATED is its path, to put before a command.
add_executable(run_isolated ${PROJECT_SOURCE_DIR}/test/support/run_isolated.cpp)
set_target_properties(run_isolated PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/test/support)
quillon_warnings(run_isolated)
# A launcher, not under test: never built with a sanitizer, so that a runtime preloaded for the
# command it starts does not meet one of its own. It starts once per test: linked statically, it
# starts without the dynamic loader, in half the time.
target_compile_options(run_isolated PRIVATE -fno-sanitize=all)
target_link_options(run_isolated PRIVATE -fno-sanitize=all -static)
set(QUILLON_RUN_ISOLATED ${PROJECT_BINARY_DIR}/test/support/run_isolated)
