# Unit tests of SioConfigDxe's configuration record; included from tests/unit.
add_executable(sio_config_record_test ${CMAKE_CURRENT_LIST_DIR}/sio_config_record_test.cpp)
target_link_libraries(sio_config_record_test PRIVATE sio_config_dxe_code host_flags GTest::gtest_main)
gtest_discover_tests(sio_config_record_test)
