# One static library per folder. Usage:
#   ledgerkit_library(NAME platform_log SOURCES a.cpp DEPS PUBLIC fmt::fmt)
function(ledgerkit_library)
    cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
    add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
    target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
    if(ARG_DEPS)
        target_link_libraries(${ARG_NAME} ${ARG_DEPS})
    endif()
    # For the layering check: each library's sources and what it links.
    list(TRANSFORM ARG_SOURCES PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/" REGEX "^[^/]")
    string(REPLACE ";" "," _sources "${ARG_SOURCES}")
    string(REPLACE ";" "," _deps "${ARG_DEPS}")
    set_property(GLOBAL APPEND PROPERTY LEDGERKIT_LAYERS "${ARG_NAME}|${_sources}|${_deps}")
endfunction()

# Writes what ledgerkit_library() recorded, one library a line, for tools/check-layers.
function(ledgerkit_write_layers FILE)
    get_property(_layers GLOBAL PROPERTY LEDGERKIT_LAYERS)
    string(REPLACE ";" "\n" _text "${_layers}")
    file(WRITE "${FILE}" "${_text}\n")
endfunction()

# A GoogleTest executable registered with CTest. SANDBOX runs it inside tests/sandbox/run.
function(ledgerkit_test)
    cmake_parse_arguments(ARG "SANDBOX" "NAME" "SOURCES;DEPS" ${ARGN})
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
    if(ARG_SANDBOX)
        add_test(NAME ${ARG_NAME}
                 COMMAND ${CMAKE_SOURCE_DIR}/tests/sandbox/run -- $<TARGET_FILE:${ARG_NAME}>)
    else()
        add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
    endif()
    set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT 300)
endfunction()
