# Helpers shared by the component CMakeLists files.

# hvda_test(<name> SOURCES... LIBS...): one GoogleTest binary, each test case its
# own process (so each gets its own machine root), labelled unit unless told.
function(hvda_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} hvda_testsupport GTest::gtest GTest::gmock Threads::Threads)
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${T_LABEL}
    DISCOVERY_TIMEOUT 60)
endfunction()

# hvda_bench(<name> SOURCES... LIBS...): one Google Benchmark program.
function(hvda_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# hvda_fuzz(<name> SOURCES... LIBS...): one libFuzzer target (clang, HVDA_FUZZ=ON).
function(hvda_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
