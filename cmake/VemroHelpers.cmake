# Collects the library sources of a folder: every .cpp but tests (*_test.cpp), fuzz targets
# (*_fuzz.cpp) and benchmarks.
function(vemro_glob_sources out)
  set(result)
  foreach(dir ${ARGN})
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(FILTER srcs EXCLUDE REGEX "_(test|fuzz)\\.cpp$")
    list(APPEND result ${srcs})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# A static library from the given sources; a library whose folders hold no sources yet gets an
# empty placeholder so that its dependants link.
function(vemro_library name)
  set(srcs ${ARGN})
  if(NOT srcs)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "namespace { [[maybe_unused]] int ${name}_placeholder; }\n")
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
endfunction()

# One test executable for the *_test.cpp files of a folder, each test registered with ctest
# under LABEL (unit, peer, window).
function(vemro_add_test_dir)
  if(VEMRO_FUZZ_ONLY)
    return()
  endif()
  cmake_parse_arguments(A "" "DIR;NAME;LABEL;TIMEOUT" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${A_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${A_NAME} ${srcs})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  gtest_discover_tests(${A_NAME}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT}
    DISCOVERY_TIMEOUT 120)
endfunction()

# libFuzzer targets: every *_fuzz.cpp of the folder, linked with LIBS. Built only in the
# clang build (VEMRO_FUZZ_ONLY); the main build registers short runs of them as tests.
set_property(GLOBAL PROPERTY VEMRO_FUZZ_TARGETS "")
function(vemro_add_fuzz_dir)
  cmake_parse_arguments(A "" "DIR" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${A_DIR}/*_fuzz.cpp)
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    set_property(GLOBAL APPEND PROPERTY VEMRO_FUZZ_TARGETS ${name})
    if(VEMRO_FUZZ_ONLY)
      add_executable(${name} ${src})
      target_link_libraries(${name} PRIVATE ${A_LIBS})
      target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
      set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
      add_dependencies(fuzz_all ${name})
    endif()
  endforeach()
endfunction()

function(vemro_register_fuzz_runs)
  if(VEMRO_FUZZ_ONLY OR NOT VEMRO_FUZZ_DIR)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY VEMRO_FUZZ_TARGETS)
  foreach(name ${targets})
    set(corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
    file(MAKE_DIRECTORY ${corpus})
    add_test(NAME ${name}
      COMMAND ${VEMRO_FUZZ_DIR}/${name} -max_total_time=20 -rss_limit_mb=2048 -timeout=10 ${corpus})
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 120)
  endforeach()
endfunction()

if(VEMRO_FUZZ_ONLY)
  add_custom_target(fuzz_all)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  # clang 14's function-type check cannot compile coroutines ("Cannot represent a difference
  # across sections"); every other check stays on.
  add_compile_options(-fno-sanitize=function)
endif()

# Puts the group guard ("vemro-guard", src/process/guard) beside the executable `target`: the
# process facility runs that copy where the system forbids executing memory files.
function(vemro_guard_beside target)
  if(NOT TARGET ${target} OR NOT TARGET vemro_group_guard)
    return()
  endif()
  add_dependencies(${target} vemro_group_guard)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:vemro_group_guard>
            $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_NAME:vemro_group_guard>
    VERBATIM)
endfunction()
