# The S3 resume path's interpreter: lockbox restore, the checks of the boot-script table and the
# replay of its writes, and the table's codec they rest on; included from tests/unit.
add_executable(resume_path_tests ${CMAKE_CURRENT_LIST_DIR}/resume_path_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/boot_script_codec_test.cpp)
target_link_libraries(resume_path_tests PRIVATE simcore GTest::gtest_main GTest::gmock)
gtest_discover_tests(resume_path_tests)
