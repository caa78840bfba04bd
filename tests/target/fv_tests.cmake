# Builder output checked by an independent firmware image parser (UEFIExtract from uefitool-cli).
# Included from tests/target; the tests skip themselves when UEFIExtract is not installed.
find_program(UEFIEXTRACT UEFIExtract)
if(NOT UEFIEXTRACT)
  set(UEFIEXTRACT "")
endif()

add_executable(fv_target_tests ${CMAKE_CURRENT_LIST_DIR}/fv_uefiextract_test.cpp)
target_link_libraries(fv_target_tests PRIVATE simfv host_flags GTest::gtest_main GTest::gmock)
target_compile_definitions(fv_target_tests PRIVATE UEFIEXTRACT_PATH="${UEFIEXTRACT}")
gtest_discover_tests(fv_target_tests)
