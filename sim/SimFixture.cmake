# CTest fixture for a group of tests that share a simulated LAN.
#
#   include(${PROJECT_SOURCE_DIR}/sim/SimFixture.cmake)
#   sim_add_lan_fixture(<fixture> LAN <lan> UNITS "<unit> <unit-up options>"...)
#
# brings the LAN and its units up before the first test that names
# <fixture> in FIXTURES_REQUIRED (vost_add_gtest(... FIXTURES <fixture>)) and
# removes it after the last one. Give every fixture a LAN name of its own,
# made by sim_lan_name so that build trees testing at the same time on one
# machine never share a LAN.

# Tag drawn from the build directory; sim::lanName() appends the same one.
string(MD5 sim_build_tag "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${sim_build_tag}" 0 6 sim_build_tag)

function(sim_lan_name var base)
  set(${var} "${base}${sim_build_tag}" PARENT_SCOPE)
endfunction()

function(sim_add_lan_fixture fixture)
  cmake_parse_arguments(F "" "LAN" "UNITS" ${ARGN})
  set(simctl ${PROJECT_SOURCE_DIR}/sim/simctl)
  set(env ENVIRONMENT VOST_BUILD_DIR=${CMAKE_BINARY_DIR})
  add_test(NAME ${fixture}_lan_up COMMAND ${simctl} lan-up ${F_LAN})
  set_tests_properties(${fixture}_lan_up PROPERTIES FIXTURES_SETUP ${fixture} LABELS sim ${env})
  foreach(unit IN LISTS F_UNITS)
    separate_arguments(unit_args UNIX_COMMAND "${unit}")
    list(GET unit_args 0 unit_name)
    add_test(NAME ${fixture}_unit_${unit_name} COMMAND ${simctl} unit-up ${F_LAN} ${unit_args})
    set_tests_properties(${fixture}_unit_${unit_name} PROPERTIES
      FIXTURES_SETUP ${fixture} DEPENDS ${fixture}_lan_up LABELS sim ${env})
  endforeach()
  add_test(NAME ${fixture}_lan_down COMMAND ${simctl} lan-down ${F_LAN})
  set_tests_properties(${fixture}_lan_down PROPERTIES FIXTURES_CLEANUP ${fixture} LABELS sim ${env})
endfunction()
