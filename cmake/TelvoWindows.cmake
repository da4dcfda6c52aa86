# Windows builds (cross-compiled with MinGW-w64, see toolchain-mingw64.cmake):
# one self-contained telvo.dll that needs no DLL but the system's.
if(NOT WIN32)
  return()
endif()

# libstdc++, libgcc and winpthreads are linked into every binary: the DLL,
# and the test programs, which then run without a MinGW runtime on the path.
add_link_options(-static)
# Programs beside the DLL, where Windows looks for a program's DLLs first.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")

# telvo.dll with the import library telvo.dll.a and telvo.def (for other
# toolchains' import libraries). Only the functions marked TELVO_API are
# exported, not the symbols of the static libraries linked in.
function(telvo_windows_dll target)
  set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "")
  set(def "${CMAKE_CURRENT_BINARY_DIR}/${target}.def")
  target_link_options(${target} PRIVATE "LINKER:--exclude-all-symbols" "LINKER:--output-def,${def}")
  include(GNUInstallDirs)
  install(FILES "${def}" DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development)
endfunction()

# What the demo and the tests take from Debian's Linux packages, made for
# Windows: cpp-httplib split into httplib.h and httplib.cc
# (TELVO_HTTPLIB_DIR; the Linux package holds it as a shared library), and
# GoogleTest built from its sources (TELVO_GOOGLETEST_SOURCE). The targets
# have the names the Linux build finds them under.
set(TELVO_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest's sources")
set(TELVO_HTTPLIB_DIR "" CACHE PATH "Folder of cpp-httplib split into httplib.h and httplib.cc")

# cpp-httplib as the static library telvo_httplib (PkgConfig::HTTPLIB), made
# once for the demo and the tests, whichever asks first.
function(telvo_windows_httplib)
  if(TARGET telvo_httplib)
    return()
  endif()
  if(NOT EXISTS "${TELVO_HTTPLIB_DIR}/httplib.cc")
    message(FATAL_ERROR "TELVO_HTTPLIB_DIR must name the folder of httplib.h and httplib.cc")
  endif()
  add_library(telvo_httplib STATIC "${TELVO_HTTPLIB_DIR}/httplib.cc")
  target_compile_options(telvo_httplib PRIVATE -w)  # not our code to warn about
  target_include_directories(telvo_httplib SYSTEM PUBLIC "${TELVO_HTTPLIB_DIR}")
  target_link_libraries(telvo_httplib PUBLIC ws2_32 crypt32)
  add_library(PkgConfig::HTTPLIB ALIAS telvo_httplib)
endfunction()

function(telvo_windows_test_dependencies)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory("${TELVO_GOOGLETEST_SOURCE}" "${PROJECT_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
  foreach(target gtest gtest_main)
    target_compile_options(${target} PRIVATE -w)  # not our code to warn about
    if(NOT TARGET GTest::${target})
      add_library(GTest::${target} ALIAS ${target})
    endif()
  endforeach()

  telvo_windows_httplib()
endfunction()
