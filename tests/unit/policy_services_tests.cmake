# Unit tests of the firmware-service stand-ins the PCI policy driver uses (PCD, SMM communication
# and the lockbox service, SMM base and system table, setup data) and of the protection against
# calls into unloaded driver images; included from tests/unit.

# A tiny driver image that leaves notifications behind and fails its entry.
add_library(PolicyServicesProbe MODULE ${CMAKE_CURRENT_LIST_DIR}/policy_services_probe_module.cpp)
target_link_libraries(PolicyServicesProbe PRIVATE fw_flags)
set_target_properties(PolicyServicesProbe PROPERTIES PREFIX "" POSITION_INDEPENDENT_CODE ON)

add_executable(policy_services_tests
  ${CMAKE_CURRENT_LIST_DIR}/policy_services_lockbox_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/policy_services_pcd_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/policy_services_smm_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/policy_services_unload_test.cpp)
target_link_libraries(policy_services_tests PRIVATE simcore GTest::gtest_main)
add_dependencies(policy_services_tests PolicyServicesProbe)
gtest_discover_tests(policy_services_tests)
