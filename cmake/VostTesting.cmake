# Test registration shared by every folder.
#
#   vost_add_gtest(NAME <target> SOURCES <files...> [LIBS <libs...>]
#                  [LABELS <labels...>] [FIXTURES <fixtures...>] [RUN_SERIAL]
#                  [TIMEOUT <seconds>] [QT] [ISOLATED])
#
# Builds a GoogleTest program and registers each of its tests with CTest.
# QT links the shared main that runs widget tests on Qt's offscreen platform
# instead of gtest_main; ISOLATED links the main that runs the tests in private
# mount, IPC and UTS namespaces (testsupport/isolated_main.cpp); both together
# run widget tests in such namespaces (testsupport/isolated_qt_main.cpp).
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

function(vost_add_gtest)
  cmake_parse_arguments(T "RUN_SERIAL;QT;ISOLATED" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;FIXTURES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  if(T_QT AND T_ISOLATED)
    target_link_libraries(${T_NAME} PRIVATE vost_isolated_qtest_main ${T_LIBS})
  elseif(T_QT)
    target_link_libraries(${T_NAME} PRIVATE vost_qtest_main vost_testsupport ${T_LIBS})
  elseif(T_ISOLATED)
    target_link_libraries(${T_NAME} PRIVATE vost_isolated_main ${T_LIBS})
  else()
    target_link_libraries(${T_NAME} PRIVATE GTest::gtest_main GTest::gmock vost_testsupport ${T_LIBS})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  if(T_RUN_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 30 PROPERTIES ${props})
endfunction()

# vost_add_help_test(<name> <program> [<args>...])
#
# A program of our own answers "--help" at once with its usage on standard
# output (first line "usage: ...") and exit status 0. <program> is a target
# name or a path; <args> come before "--help" (an interpreter, say).
function(vost_add_help_test name program)
  if(TARGET ${program})
    set(program $<TARGET_FILE:${program}>)
  endif()
  add_test(NAME ${name}_answers_help
    COMMAND sh -c "out=$(\"$@\" --help) && case \"$out\" in 'usage: '*|'Usage: '*) exit 0 ;; esac; echo \"$out\"; exit 1"
            help ${ARGN} ${program})
  set_tests_properties(${name}_answers_help PROPERTIES TIMEOUT 10 LABELS help)
endfunction()
