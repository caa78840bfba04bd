# Firmware volume library, fvtool and the default board's volume. Included from tests/unit; needs
# the targets simfv, fvtool and default_board_fv and the variables DEFAULT_BOARD_FV and IASL from
# sim/board/acpi.
set(_fv_unit ${CMAKE_CURRENT_LIST_DIR})

add_executable(fv_unit_tests
  ${_fv_unit}/fv_volume_test.cpp
  ${_fv_unit}/fv_damage_test.cpp
  ${_fv_unit}/fv_tool_test.cpp
  ${_fv_unit}/fv_default_board_test.cpp)
target_link_libraries(fv_unit_tests PRIVATE simfv host_flags GTest::gtest_main GTest::gmock)
target_compile_definitions(fv_unit_tests PRIVATE
  FVTOOL_PATH="$<TARGET_FILE:fvtool>"
  DEFAULT_BOARD_FV="${DEFAULT_BOARD_FV}"
  IASL_PATH="${IASL}")
add_dependencies(fv_unit_tests fvtool default_board_fv)
gtest_discover_tests(fv_unit_tests)
