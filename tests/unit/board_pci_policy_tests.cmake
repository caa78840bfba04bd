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

# The build that carries lockbox messages in a page of runtime-services data: the same sources
# with the setting on, and the fakes linked against that copy.
add_library(board_pci_policy_dxe_code_runtime_messages STATIC ${BOARD_PCI_POLICY_DXE_CODE_SOURCES})
target_link_libraries(board_pci_policy_dxe_code_runtime_messages PRIVATE fw_flags PUBLIC fwhost)
target_include_directories(board_pci_policy_dxe_code_runtime_messages PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(board_pci_policy_dxe_code_runtime_messages
                           PUBLIC LOCKBOX_MESSAGES_IN_RUNTIME_DATA=1)
set_target_properties(board_pci_policy_dxe_code_runtime_messages
                      PROPERTIES POSITION_INDEPENDENT_CODE ON)
add_library(board_pci_policy_fakes_runtime_messages STATIC
            ${CMAKE_CURRENT_LIST_DIR}/board_pci_policy_fakes.cpp)
target_link_libraries(board_pci_policy_fakes_runtime_messages
                      PUBLIC board_pci_policy_dxe_code_runtime_messages simcore host_flags GTest::gtest)
add_executable(board_pci_policy_runtime_messages_test
  ${CMAKE_CURRENT_LIST_DIR}/board_pci_policy_runtime_messages_test.cpp)
target_link_libraries(board_pci_policy_runtime_messages_test
                      PRIVATE board_pci_policy_fakes_runtime_messages GTest::gtest_main)
gtest_discover_tests(board_pci_policy_runtime_messages_test)
