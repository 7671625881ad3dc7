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

# Writes what ledgerkit_library() recorded, one library a line, for tools/check-layers, and
# makes every library's compilation wait for that check, so a wrong include fails the build.
function(ledgerkit_write_layers FILE)
    get_property(_layers GLOBAL PROPERTY LEDGERKIT_LAYERS)
    string(REPLACE ";" "\n" _text "${_layers}")
    file(WRITE "${FILE}" "${_text}\n")
    add_custom_target(check_layers ALL
        COMMAND "${CMAKE_SOURCE_DIR}/tools/check-layers" "${FILE}"
        WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" VERBATIM)
    foreach(_layer IN LISTS _layers)
        string(REPLACE "|" ";" _fields "${_layer}")
        list(GET _fields 0 _name)
        add_dependencies(${_name} check_layers)
    endforeach()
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

# Into OUT: the libraries of ledgerkit_library() that ARGN names or links, directly or through
# others (OUT) and the other things they link: imported targets, system libraries (OUT_external).
function(ledgerkit_closure OUT)
    get_property(_layers GLOBAL PROPERTY LEDGERKIT_LAYERS)
    set(_names)
    foreach(_layer IN LISTS _layers)
        string(REPLACE "|" ";" _fields "${_layer}")
        list(GET _fields 0 _name)
        list(GET _fields 2 _deps)
        string(REPLACE "," ";" _deps "${_deps}")
        list(REMOVE_ITEM _deps PUBLIC PRIVATE INTERFACE)
        set(_deps_${_name} ${_deps})
        list(APPEND _names ${_name})
    endforeach()
    set(_own)
    set(_external)
    set(_todo ${ARGN})
    while(_todo)
        list(POP_FRONT _todo _item)
        if(NOT _item IN_LIST _names)
            list(APPEND _external ${_item})
        elseif(NOT _item IN_LIST _own)
            list(APPEND _own ${_item})
            list(APPEND _todo ${_deps_${_item}})
        endif()
    endwhile()
    list(REMOVE_DUPLICATES _external)
    set(${OUT} ${_own} PARENT_SCOPE)
    set(${OUT}_external ${_external} PARENT_SCOPE)
endfunction()

# An executable that links its libraries (LIBRARIES and all they link) whole and exports their
# symbols, so that a module it loads (ledgerkit_module) uses the executable's one copy of each.
#   ledgerkit_executable(NAME app SOURCES main.cpp LIBRARIES ledgerkit_start settings_objects)
function(ledgerkit_executable)
    cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBRARIES" ${ARGN})
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBRARIES})
    ledgerkit_closure(_own ${ARG_LIBRARIES})
    string(REPLACE ";" "," _own "${_own}")
    set_target_properties(${ARG_NAME} PROPERTIES ENABLE_EXPORTS ON
        LINK_LIBRARY_OVERRIDE "WHOLE_ARCHIVE,${_own}")
endfunction()

# A module loaded at run time into an executable of ledgerkit_executable() whose libraries are
# HOST: it holds LIBRARIES and what they link that the host lacks, and nothing the host has
# (its globals would exist twice), so those symbols resolve against the executable.
#   ledgerkit_module(NAME gui OUTPUT_NAME app-gui LIBRARIES ledgerkit_app HOST ledgerkit_start)
function(ledgerkit_module)
    cmake_parse_arguments(ARG "" "NAME;OUTPUT_NAME" "LIBRARIES;HOST" ${ARGN})
    ledgerkit_closure(_mine ${ARG_LIBRARIES})
    ledgerkit_closure(_host ${ARG_HOST})
    list(REMOVE_ITEM _mine ${_host})
    add_library(${ARG_NAME} MODULE)
    foreach(_library IN LISTS _mine)
        set_target_properties(${_library} PROPERTIES POSITION_INDEPENDENT_CODE ON)
        target_sources(${ARG_NAME} PRIVATE $<TARGET_OBJECTS:${_library}>)
    endforeach()
    # Shared libraries only: one more reference to a library the executable loaded anyway.
    target_link_libraries(${ARG_NAME} PRIVATE ${_mine_external})
    target_link_options(${ARG_NAME} PRIVATE -Wl,--as-needed)
    set_target_properties(${ARG_NAME} PROPERTIES PREFIX "" OUTPUT_NAME "${ARG_OUTPUT_NAME}")
endfunction()
