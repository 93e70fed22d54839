# Sanitizer builds of the whole tree (`make sanitize`, `make tsan`), each in a folder of its own.
#   VEMRO_SANITIZE=address  AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer
#   VEMRO_SANITIZE=thread   ThreadSanitizer
# Optimised lightly (-O1) with debug information, so that reports name lines and stay fast
# enough for the peer tests' time-outs. A report of undefined behaviour ends the process like
# the others, so that it fails the test that met it instead of scrolling past.
set(VEMRO_SANITIZE "" CACHE STRING "Sanitizer build: empty, address (ASan+UBSan) or thread (TSan)")
set_property(CACHE VEMRO_SANITIZE PROPERTY STRINGS "" address thread)

# How many times longer a test may take in this build: ctest's limit on each test
# (vemro_add_test_dir) and the tests' own last-resort waits (tests/support/patience.hpp) are
# multiplied by it, so that each test, run alone, ends within half its limit here as well.
set(VEMRO_TEST_SLOWDOWN 1)
if(VEMRO_SANITIZE STREQUAL "address")
  set(VEMRO_TEST_SLOWDOWN 2)
elseif(VEMRO_SANITIZE STREQUAL "thread")
  set(VEMRO_TEST_SLOWDOWN 4)
endif()

if(VEMRO_SANITIZE)
  if(VEMRO_FUZZ_ONLY)
    message(FATAL_ERROR "VEMRO_SANITIZE and VEMRO_FUZZ_ONLY are separate builds")
  endif()
  if(VEMRO_SANITIZE STREQUAL "address")
    set(vemro_san_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  elseif(VEMRO_SANITIZE STREQUAL "thread")
    set(vemro_san_flags -fsanitize=thread)
  else()
    message(FATAL_ERROR "VEMRO_SANITIZE must be empty, address or thread, not '${VEMRO_SANITIZE}'")
  endif()
  add_compile_options(-O1 -g -fno-omit-frame-pointer ${vemro_san_flags})
  add_link_options(${vemro_san_flags})
  # Asio's headers use std::atomic_thread_fence, which TSan does not model; GCC 12 says so in
  # every file that includes them.
  if(VEMRO_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
endif()
