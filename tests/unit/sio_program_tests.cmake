# Unit tests of the per-kind programming procedures; included from tests/unit. The same source is
# built against both module builds of the chip code: the early module's build reads LDN 0x0B's
# base low byte first, the driver's high byte first, and each test binary is told which to expect.
foreach(build pei dxe)
  add_executable(sio_program_${build}_tests ${CMAKE_CURRENT_LIST_DIR}/sio_program_test.cpp)
  target_link_libraries(sio_program_${build}_tests PRIVATE sio_${build} simcore GTest::gtest_main)
  gtest_discover_tests(sio_program_${build}_tests TEST_PREFIX "${build}.")
endforeach()
target_compile_definitions(sio_program_pei_tests PRIVATE SIO_PROGRAM_TEST_LOW_BYTE_FIRST=1)
target_compile_definitions(sio_program_dxe_tests PRIVATE SIO_PROGRAM_TEST_LOW_BYTE_FIRST=0)
