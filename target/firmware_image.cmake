# fw_add_pe_image(): compiles firmware sources with clang and links them with lld-link into one
# PE image under ${BOARDFW_EFI_DIR}, then checks the image with pe_image_check. The image file
# appears only when every check passed, so a failed check fails the build and the next build
# tries again.
#
#   fw_add_pe_image(NAME SioEarlyInitPei ARCH ia32 ENTRY SioEarlyInitPeiEntry
#                   SUBSYSTEM efi_boot_service_driver BASE 0xFFFFD140 BUDGET 3072
#                   SOURCES a.cpp b.cpp DEFINES X=1 CHECKS --no-writable)
#
# Sources are paths relative to the repository root. The image's full path is returned in
# ${NAME}_IMAGE in the caller's scope. BUDGET, when given, is the most bytes the image file may
# take: a larger image fails its check like any other. LINK_FLAGS go to this image's link only.
include_guard(GLOBAL)

# Sized for a boot block: -Oz, and none of the code-growing transformations that -Oz still allows
# (auto-vectorisation, jump tables, which also put tables in read-only data). Every firmware
# source is compiled to bitcode and optimised across files at link time (-flto, added per source
# below), so the one-line hardware primitives and the small helpers are inlined into their callers.
set(FW_TARGET_CXX_FLAGS
  -std=c++20 -ffreestanding -nostdinc -fno-builtin -fno-exceptions -fno-rtti
  -fno-threadsafe-statics -fshort-wchar -mno-red-zone -fno-stack-protector -mno-stack-arg-probe
  -ffunction-sections -fdata-sections -Oz -fno-vectorize -fno-slp-vectorize -fno-jump-tables
  -Wall -Wextra -Werror -Wno-unused-parameter
  -I${CMAKE_SOURCE_DIR})

# The byte routines that the code generator may call (memset, memcpy, ...) stay ordinary objects:
# the link-time optimiser keeps every such routine in case its own output calls it, whereas an
# ordinary object's routine is dropped by /opt:ref when nothing calls it.
set(FW_TARGET_NO_LTO_SOURCES firmware/runtime/mem_runtime.cpp)

# /align:16 /filealign:16 keep the images small and make the file layout equal the memory layout,
# which an image executed in place needs; OVMF loads such images (the QEMU test starts
# SioConfigDxe.efi built this way). lld-link warns about /align unless /driver is given; /driver
# changes nothing else in these images. /merge:.rdata=.text puts the constant tables in the code
# section, which saves a section header and its alignment padding. /timestamp:0 makes the build
# reproducible, as /Brepro did, without the 28-byte debug directory entry that /Brepro adds.
set(FW_TARGET_LINK_FLAGS
  /nologo /nodefaultlib /dynamicbase /opt:ref /debug:none /align:16 /filealign:16 /driver
  /merge:.rdata=.text /timestamp:0)

function(fw_add_pe_image)
  cmake_parse_arguments(ARG "" "NAME;ARCH;ENTRY;SUBSYSTEM;BASE;BUDGET"
                        "SOURCES;DEFINES;CHECKS;LINK_FLAGS" ${ARGN})
  if(ARG_ARCH STREQUAL "ia32")
    set(arch_flags --target=i686-unknown-windows -mgeneral-regs-only)
    set(machine /machine:x86 /safeseh:no)
    set(check_machine --machine 0x14c --magic 0x10b)
  elseif(ARG_ARCH STREQUAL "x64")
    set(arch_flags --target=x86_64-unknown-windows)
    set(machine /machine:x64)
    set(check_machine --machine 0x8664 --magic 0x20b)
  else()
    message(FATAL_ERROR "fw_add_pe_image: ARCH must be ia32 or x64, not '${ARG_ARCH}'")
  endif()
  if(ARG_SUBSYSTEM STREQUAL "efi_boot_service_driver")
    set(check_subsystem --subsystem 0xb)
  elseif(ARG_SUBSYSTEM STREQUAL "efi_application")
    set(check_subsystem --subsystem 0xa)
  else()
    message(FATAL_ERROR "fw_add_pe_image: unknown SUBSYSTEM '${ARG_SUBSYSTEM}'")
  endif()
  set(base_flag "")
  set(check_base "")
  if(ARG_BASE)
    set(base_flag /base:${ARG_BASE})
    set(check_base --image-base ${ARG_BASE})
  endif()
  set(check_budget "")
  if(ARG_BUDGET)
    set(check_budget --max-bytes ${ARG_BUDGET})
  endif()
  list(TRANSFORM ARG_DEFINES PREPEND -D OUTPUT_VARIABLE define_flags)

  set(objects "")
  foreach(source IN LISTS ARG_SOURCES)
    string(REGEX REPLACE "\\.cpp$" ".obj" object_name ${source})
    set(object ${CMAKE_CURRENT_BINARY_DIR}/obj/${ARG_NAME}/${object_name})
    get_filename_component(object_dir ${object} DIRECTORY)
    file(MAKE_DIRECTORY ${object_dir})
    set(lto_flag -flto)
    if(source IN_LIST FW_TARGET_NO_LTO_SOURCES)
      set(lto_flag "")
    endif()
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${BOARDFW_CLANGXX} ${arch_flags} ${FW_TARGET_CXX_FLAGS} ${lto_flag} ${define_flags}
              -MD -MF ${object}.d -c ${CMAKE_SOURCE_DIR}/${source} -o ${object}
      DEPENDS ${CMAKE_SOURCE_DIR}/${source}
      DEPFILE ${object}.d
      COMMENT "Compiling ${source} for ${ARG_NAME} (${ARG_ARCH})"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()

  set(image ${BOARDFW_EFI_DIR}/${ARG_NAME}.efi)
  set(map ${BOARDFW_EFI_DIR}/${ARG_NAME}.map)
  add_custom_command(
    OUTPUT ${image} ${map}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${BOARDFW_EFI_DIR}
    COMMAND ${CMAKE_COMMAND} -E remove -f ${image}
    COMMAND ${BOARDFW_LLD_LINK} ${FW_TARGET_LINK_FLAGS} ${ARG_LINK_FLAGS} ${machine}
            /entry:${ARG_ENTRY}
            /subsystem:${ARG_SUBSYSTEM} ${base_flag} /map:${map} /out:${image}.unchecked
            ${objects}
    COMMAND $<TARGET_FILE:pe_image_check> --image ${image}.unchecked --map ${map}
            --quiet --entry ${ARG_ENTRY} ${check_machine} ${check_subsystem} ${check_base}
            ${check_budget} ${ARG_CHECKS}
    COMMAND ${CMAKE_COMMAND} -E rename ${image}.unchecked ${image}
    DEPENDS ${objects} pe_image_check
    COMMENT "Linking and checking ${ARG_NAME}.efi"
    VERBATIM)
  set(${ARG_NAME}_IMAGE ${image} PARENT_SCOPE)
endfunction()
