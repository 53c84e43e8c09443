# Helpers shared by the module folders.
#
#   vz_add_test(NAME SOURCES src... LIBS lib... [LABELS l...] [TIMEOUT s] [SERIAL])
#     A GoogleTest program; each case becomes its own CTest entry.
#     Label "threaded" puts it in the ThreadSanitizer run, "netns" marks
#     tests that make network namespaces (root only).
#   vz_add_bench(NAME SOURCES src... LIBS lib...)
#     A Google Benchmark program; CI runs it once with the shortest run time.
#   vz_add_fuzz(NAME SOURCES src... LIBS lib... [CORPUS dir])
#     A libFuzzer target, built only with VZ_FUZZ.
#   vz_add_sets()
#     Called last: targets `e2e_set` (the programs the end-to-end tests
#     start), `threaded_set` (what the threaded tests run) and `product_set`
#     (the router, the benches and the programs they start), so a step that
#     needs only those builds nothing else.

function(vz_add_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(VZ_FUZZ)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    # gtest_discover_tests cannot pass a list value on, so several labels
    # become one joined word; `ctest -L` takes a regular expression, so
    # -L threaded and -L netns both still select "netns_threaded".
    string(JOIN "_" labels ${T_LABELS})
    list(APPEND props LABELS "${labels}")
    if("threaded" IN_LIST T_LABELS)
      set_property(GLOBAL APPEND PROPERTY VZ_THREADED_TESTS ${name})
    endif()
  endif()
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

function(vz_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(VZ_FUZZ)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY VZ_BENCHES ${name})
  # The smoke run shows the bench runs; a missed goal (exit status 3) is
  # for `make bench` to judge, not a failure here (a busy host misses).
  add_test(NAME ${name}.smoke COMMAND sh -c "\"$0\" --benchmark_min_time=0.001; s=$?; [ $s -eq 3 ] || exit $s"
                                      $<TARGET_FILE:${name}>)
  set_tests_properties(${name}.smoke PROPERTIES LABELS bench TIMEOUT 300)
endfunction()

function(vz_add_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT VZ_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY VZ_FUZZERS ${name})
endfunction()

function(vz_add_sets)
  if(VZ_FUZZ)
    return()
  endif()
  # The end-to-end tests start the router and the test applications.
  set(programs viderezedu vzmatch)
  if(TARGET rsdp_fastks)
    list(APPEND programs rsdp_fastks)
  endif()
  add_custom_target(e2e_set)
  add_dependencies(e2e_set ${programs})
  get_property(threaded GLOBAL PROPERTY VZ_THREADED_TESTS)
  add_custom_target(threaded_set)
  add_dependencies(threaded_set ${threaded} e2e_set)
  get_property(benches GLOBAL PROPERTY VZ_BENCHES)
  add_custom_target(product_set)
  add_dependencies(product_set ${benches} viderezedu vzmatch)
endfunction()
