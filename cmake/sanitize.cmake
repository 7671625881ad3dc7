# The sanitizer build (preset "sanitize"): AddressSanitizer and UndefinedBehaviorSanitizer on
# everything we compile, every UB report fatal. The same build carries edge coverage
# (-fsanitize-coverage=trace-pc), so the fuzz targets in tests/fuzz are guided by it.
option(LEDGERKIT_SANITIZE "Build with AddressSanitizer, UndefinedBehaviorSanitizer and fuzz targets" OFF)
if(NOT LEDGERKIT_SANITIZE)
    return()
endif()

# -O1 with line tables only: the instrumented build compiles several times faster than at -O2
# with full debug information, and its reports still name every function and line.
foreach(_lang C CXX)
    set(CMAKE_${_lang}_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
endforeach()

set(_sanitize -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_compile_options(${_sanitize} -fsanitize-coverage=trace-pc,trace-cmp)
add_link_options(${_sanitize})

# g++ calls __sanitizer_cov_trace_pc() in every basic block; this object answers it. It is
# compiled here, outside the instrumented flags, and put on every link line, so executables
# that do not fuzz link as well; position-independent, for the GUI module too.
set(LEDGERKIT_COVERAGE_HOOK "${CMAKE_BINARY_DIR}/coverage_hook.o")
execute_process(
    COMMAND ${CMAKE_C_COMPILER} -O2 -fPIC -c "${CMAKE_SOURCE_DIR}/tests/fuzz/coverage_hook.c"
            -o "${LEDGERKIT_COVERAGE_HOOK}"
    COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/fuzz/coverage_hook.c")
add_link_options("${LEDGERKIT_COVERAGE_HOOK}")
