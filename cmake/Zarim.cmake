include(GoogleTest)

# zarim_module(<name> SOURCES ... DEPS ...)
# A static library named zarim_<name>; includes are rooted at the repository.
function(zarim_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zarim_${name} STATIC ${M_SOURCES})
  target_include_directories(zarim_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(zarim_${name} PUBLIC ${M_DEPS})
endfunction()

# zarim_test(<name> SOURCES ... DEPS ...)
# One GoogleTest executable, its cases registered with ctest one by one.
function(zarim_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "${T_ENV}" TIMEOUT 600)
endfunction()

# zarim_driver_test(SOURCES ... DEPS ...)
# Command tests that run the IPC driver in-process all go into one executable,
# driver_command_tests: each of them links the whole application, and one copy
# per subsystem is gigabytes of sanitizer build.
function(zarim_driver_test)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  set(absolute)
  foreach(source ${T_SOURCES})
    get_filename_component(path ${source} ABSOLUTE)
    list(APPEND absolute ${path})
  endforeach()
  target_sources(driver_command_tests PRIVATE ${absolute})
  target_link_libraries(driver_command_tests PRIVATE ${T_DEPS})
endfunction()

# zarim_bench(<name> SOURCES ... DEPS ...)
function(zarim_bench name)
  if(NOT ZARIM_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
endfunction()

# Adds every immediate sub-folder of DIR that has a CMakeLists.txt, so that a new
# module needs no edit of a shared list.
function(zarim_add_subfolders dir)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS "${dir}/*/CMakeLists.txt")
  list(SORT children)
  foreach(child ${children})
    get_filename_component(folder ${child} DIRECTORY)
    add_subdirectory(${folder})
  endforeach()
endfunction()
