# Tools of the real-target build and of the QEMU runs, found once for target/ and tests/target/
# (tests/ is configured before target/, so both include this file rather than share variables;
# it sets plain variables in the including directory's scope and may be included more than once).

find_program(BOARDFW_CLANGXX NAMES clang++-14)
find_program(BOARDFW_LLD_LINK NAMES lld-link-14 lld-link)
find_program(BOARDFW_QEMU NAMES qemu-system-x86_64)
find_program(BOARDFW_TIMEOUT NAMES timeout)
find_file(BOARDFW_OVMF_CODE OVMF_CODE_4M.fd PATHS /usr/share/OVMF NO_DEFAULT_PATH)
find_file(BOARDFW_OVMF_VARS OVMF_VARS_4M.fd PATHS /usr/share/OVMF NO_DEFAULT_PATH)
# The build with SMM (lockbox service, SMM communication); booted with secure flash.
find_file(BOARDFW_OVMF_SMM_CODE OVMF_CODE_4M.secboot.fd PATHS /usr/share/OVMF NO_DEFAULT_PATH)

# Where the images land.
set(BOARDFW_EFI_DIR ${CMAKE_BINARY_DIR}/efi)

if(BOARDFW_CLANGXX AND BOARDFW_LLD_LINK)
  set(BOARDFW_EFI_TOOLS_FOUND TRUE)
else()
  set(BOARDFW_EFI_TOOLS_FOUND FALSE)
endif()

if(BOARDFW_EFI_TOOLS_FOUND AND BOARDFW_QEMU AND BOARDFW_TIMEOUT AND BOARDFW_OVMF_CODE
   AND BOARDFW_OVMF_VARS AND BOARDFW_OVMF_SMM_CODE)
  set(BOARDFW_QEMU_FOUND TRUE)
else()
  set(BOARDFW_QEMU_FOUND FALSE)
endif()
