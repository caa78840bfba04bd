# Unit tests of BoardPciPolicyDxe's procedures, called in-process against fakes of the firmware
# services and the processor; included from tests/unit. One process per test binary holds one
# copy of the driver's module variables, which each fixture resets.
add_library(board_pci_policy_fakes STATIC ${CMAKE_CURRENT_LIST_DIR}/board_pci_policy_fakes.cpp)
target_link_libraries(board_pci_policy_fakes PUBLIC board_pci_policy_dxe_code simcore host_flags
                                                    GTest::gtest)

add_executable(board_pci_policy_test
  ${CMAKE_CURRENT_LIST_DIR}/board_pci_policy_bytes_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board_pci_policy_services_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board_pci_policy_boot_script_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board_pci_policy_tsc_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/board_pci_policy_entry_test.cpp)
target_link_libraries(board_pci_policy_test PRIVATE board_pci_policy_fakes GTest::gtest_main)
gtest_discover_tests(board_pci_policy_test)
