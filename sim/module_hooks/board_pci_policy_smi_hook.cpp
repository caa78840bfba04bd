// Linked into the host image of BoardPciPolicyDxe only (never into the target image): the one
// way the simulator reaches the recorder of an instance running in SMM after ready-to-lock, as
// an SMI handler of that module would at run time. The platform looks it up by name in the SMM
// instance and calls it with that instance's module-wide state. Being part of the module's own
// image, it reaches the recorder through the module's header, not through a contract.
#include "board_pci_policy_dxe/boot_script.h"

#if defined(__ELF__)
#define FW_HOST_HOOK __attribute__((visibility("default")))
#else
#define FW_HOST_HOOK
#endif

extern "C" FW_HOST_HOOK EFI_STATUS EFIAPI BoardPciPolicySmiRecordMemWrite(UINT32 Width,
                                                                          UINT64 Address,
                                                                          UINTN Count,
                                                                          CONST VOID *Buffer) {
  return BootScriptRecordMemWrite(Width, Address, Count, Buffer);
}
