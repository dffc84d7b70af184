# orvo_test(name SOURCES ... LIBS ... [LABELS ...] [FIXTURES ...])
# One GoogleTest binary; each test case becomes a CTest test. FIXTURES names
# CTest fixtures (such as the test MariaDB server) that must be up first.
function(orvo_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;FIXTURES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  # An empty LABELS value would vanish from the list and swallow the next key.
  set(props "")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
