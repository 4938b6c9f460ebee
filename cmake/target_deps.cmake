# Dependencies of the armel tree (SONIVALE_TARGET_ONLY): Debian's armel packages,
# unpacked by scripts/setup.sh into SONIVALE_ARMEL_ROOT and found through their
# pkg-config files (cmake/armel-toolchain.cmake points pkg-config at that root). The
# imported targets carry the names the host tree gives them, so every CMakeLists
# links the same names on both sides. Nothing from the build machine's libraries is
# linked into target code.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
if(SONIVALE_TARGET_PROGRAMS)
  pkg_check_modules(LWS REQUIRED IMPORTED_TARGET libwebsockets)
  pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
  pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
  pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
  pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
  find_package(OpenSSL REQUIRED)
  find_package(ZLIB REQUIRED)
endif()

# GoogleTest from the sources Debian's libgtest-dev ships, built by the cross compiler.
set(SONIVALE_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the target tree")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${SONIVALE_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/target_deps/googletest EXCLUDE_FROM_ALL)
# (its CMakeLists defines the GTest::gtest and GTest::gtest_main aliases itself)
