# Precompiled headers shared by every target.
#
# Nearly every translation unit includes the JSON library, and every test the
# test framework: parsing them took two thirds of a typical compile. Two
# headers are precompiled once, one for the libraries and programs and one
# with the test framework added for the test programs, and every C++ target
# reuses one of them. A target whose flags differ still builds correctly:
# the compiler then ignores the precompiled header and reads the real ones.

set(zarim_pch_common
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread>
  <utility> <variant> <vector> <nlohmann/json.hpp>)

function(zarim_add_precompiled_header_targets)
  set(anchor ${PROJECT_SOURCE_DIR}/cmake/precompiled_anchor.cpp)
  add_library(zarim_pch_lib STATIC ${anchor})
  target_link_libraries(zarim_pch_lib PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(zarim_pch_lib PRIVATE ${zarim_pch_common})
  add_library(zarim_pch_test STATIC ${anchor})
  target_link_libraries(zarim_pch_test PRIVATE nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
  target_precompile_headers(zarim_pch_test PRIVATE ${zarim_pch_common} <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

function(zarim_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    zarim_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Gives every C++ library and program of the tree one of the two headers.
function(zarim_use_precompiled_headers)
  zarim_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    if(target MATCHES "^zarim_pch_")
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    # Fuzzers are built by another compiler with flags of their own.
    if(target MATCHES "_fuzzer$")
      continue()
    endif()
    # Sources compiled with options of their own (an optimisation level) could
    # not use the header anyway.
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source ${sources})
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir})
      get_source_file_property(options ${source} TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
      if(options)
        set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
    get_target_property(links ${target} LINK_LIBRARIES)
    if(links AND ("GTest::gtest" IN_LIST links OR "GTest::gtest_main" IN_LIST links))
      target_precompile_headers(${target} REUSE_FROM zarim_pch_test)
    else()
      target_precompile_headers(${target} REUSE_FROM zarim_pch_lib)
    endif()
  endforeach()
endfunction()
