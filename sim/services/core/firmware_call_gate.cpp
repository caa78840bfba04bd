#include "sim/services/core/firmware_call_gate.h"

#include "firmware/uefi/base.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {
namespace {

// Calling an EFIAPI function with more arguments than it takes is harmless: the callee reads
// only its own, and the caller owns the stack the rest lie on. The call goes through this one
// type whatever the callee's, so UBSan's function-type check is left out of it (it stopped every
// boot under the sanitizers at the first entry point).
using SixWords = uint64_t EFIAPI(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
#if defined(__clang__)
#define GATE_NO_FUNCTION_TYPE_CHECK __attribute__((no_sanitize("function")))
#else
#define GATE_NO_FUNCTION_TYPE_CHECK // GCC has no such check
#endif

class NativeGate final : public FirmwareCallGate {
public:
  GATE_NO_FUNCTION_TYPE_CHECK uint64_t call(const void *fn,
                                            std::initializer_list<uint64_t> args) override {
    if (args.size() > kMaxArgs) {
      std::fputs("boardsim: a firmware call with more arguments than the gate passes\n", stderr);
      std::abort();
    }
    std::array<uint64_t, kMaxArgs> a{};
    unsigned i = 0;
    for (uint64_t v : args)
      a[i++] = v;
    auto *f = reinterpret_cast<SixWords *>(const_cast<void *>(fn));
    return f(a[0], a[1], a[2], a[3], a[4], a[5]);
  }
  bool readFirmware(const void *address, void *out, size_t bytes) override {
    if (bytes == 0)
      return true;
    if (!address)
      return false;
    std::memcpy(out, address, bytes);
    return true;
  }
};

} // namespace

FirmwareCallGate &FirmwareCallGate::native() {
  static NativeGate gate;
  return gate;
}

} // namespace sim
