// A test-only image with module-wide variables, one initialised (.data) and one zeroed (.bss), and
// an exported function that changes both and tells their new values. Instances of it show whether
// every instance starts from the load values and whether live instances share anything.
#include "firmware/module_entry.h"
#include "firmware/uefi/base.h"

namespace {

UINT32 mBumps = 5;
UINT32 mCalls;

} // namespace

// Returns mBumps in the upper 16 bits and mCalls in the lower 16, both after the call.
extern "C" FW_ENTRY_POINT UINT32 EFIAPI ProbeStateBump() {
  mBumps += 2;
  mCalls += 1;
  return (mBumps << 16) | mCalls;
}
