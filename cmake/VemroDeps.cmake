# Third-party libraries, all from Debian 12 packages (scripts/install-deps.sh installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
if(NOT VEMRO_FUZZ_ONLY)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
  # Small HTTP servers inside tests (Debian builds it as a library: link it, with its defines).
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(VEMRO_BUILD_SHELL AND NOT VEMRO_FUZZ_ONLY)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(SOUP3 REQUIRED IMPORTED_TARGET libsoup-3.0)
  find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
endif()

# Standalone Asio (header only) with C++20 coroutines.
add_library(vemro_asio INTERFACE)
target_compile_definitions(vemro_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Asio looks for <experimental/coroutine> under clang, which libstdc++ lacks; clang 14 does
  # implement C++20 coroutines with libstdc++'s <coroutine>.
  target_compile_definitions(vemro_asio INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
# GCC 12 takes Asio's recycling allocator for coroutine frames as a mismatched new/delete
# pair and warns on every coroutine; the pair is matched.
target_compile_options(vemro_asio INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
target_link_libraries(vemro_asio INTERFACE Threads::Threads)
