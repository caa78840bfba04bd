// The one way the platform and the services call into firmware: entry points, event and SMM
// notifications, the interfaces a driver installed. Every argument is an integer or a pointer
// (the EFIAPI convention passes nothing else), so a call is a function address and a short list
// of 64-bit words. The native gate calls host code directly; the image engine's gate runs the
// call in the CPU emulator when the function lies in an emulated image and natively otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace sim {

class FirmwareCallGate {
public:
  // The most arguments a firmware function here takes.
  static constexpr unsigned kMaxArgs = 6;

  virtual ~FirmwareCallGate() = default;
  // Calls `fn` with `args` (at most kMaxArgs) and returns what it left in the return register
  // (meaningless for a function that returns nothing).
  virtual uint64_t call(const void *fn, std::initializer_list<uint64_t> args) = 0;
  // Copies `bytes` of firmware memory at `address` for host code that follows a pointer firmware
  // gave it; false, with nothing copied, where the firmware could not reach itself. The host
  // build's own modules are trusted as the simulator is; emulated images are not.
  virtual bool readFirmware(const void *address, void *out, size_t bytes) = 0;

  // The gate of the host build: a plain call.
  static FirmwareCallGate &native();
};

// Arguments as the gate takes them.
template <typename T> uint64_t gateArg(T *p) {
  return reinterpret_cast<uint64_t>(p);
}
inline uint64_t gateArg(uint64_t v) {
  return v;
}

} // namespace sim
