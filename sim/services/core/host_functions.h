// The host functions firmware may call (the members of the service tables and of the platform's
// interfaces) with what each does with its arguments. A caller whose pointers cannot be trusted
// (code of an image running in the CPU emulator) is checked against this before the function
// runs: every pointer must lead to memory the caller may read or write for as many bytes as the
// function will touch there, and a function that is not listed here is no function firmware was
// given.
#pragma once

#include "sim/services/core/handed_objects.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace sim {

enum class ArgUse : uint8_t {
  Value,    // an integer, a handle, an event, a context pointer: passed on as it is
  Read,     // the function reads the bytes
  Write,    // the function writes them
  Update,   // both
  String16, // a NUL-terminated UCS-2 string the function reads
  Self,     // `This`: the interface the member belongs to, exactly
  // A VOID ** the function reads and writes: when the pointer it holds is not NULL, that is the
  // caller's own buffer, which the function writes for as many bytes as `size` says.
  UpdateBuffer,
};

// How many bytes a pointer argument covers.
struct ArgSize {
  enum class From : uint8_t { Fixed, Argument, Pointee, TableLength } from = From::Fixed;
  // Fixed: the bytes; Argument: the index of the argument holding the count; Pointee: the index
  // of the argument that points to a UINTN holding it; TableLength: the offset of a UINT32
  // length in the structure itself (an ACPI table's header).
  uint32_t value = 0;
};

struct ArgSpec {
  ArgUse use = ArgUse::Value;
  ArgSize size{};
  bool nullable = false; // NULL is a valid value (the function answers it by itself)
  HandedKind self = HandedKind::Tables;
};

enum class Returns : uint8_t { Status, Nothing, Value };

struct HostFunction {
  const void *address = nullptr;
  const char *name = "";
  Returns returns = Returns::Status;
  uint8_t argCount = 0;
  std::array<ArgSpec, 8> args{};
};

// Building blocks for the tables.
constexpr ArgSpec value() {
  return {};
}
constexpr ArgSpec readFixed(uint32_t bytes, bool nullable = false) {
  return {ArgUse::Read, {ArgSize::From::Fixed, bytes}, nullable};
}
constexpr ArgSpec writeFixed(uint32_t bytes, bool nullable = false) {
  return {ArgUse::Write, {ArgSize::From::Fixed, bytes}, nullable};
}
constexpr ArgSpec updateFixed(uint32_t bytes, bool nullable = false) {
  return {ArgUse::Update, {ArgSize::From::Fixed, bytes}, nullable};
}
constexpr ArgSpec guid(bool nullable = false) {
  return readFixed(16, nullable);
}
constexpr ArgSpec readSizedBy(uint32_t argument, bool nullable = false) {
  return {ArgUse::Read, {ArgSize::From::Argument, argument}, nullable};
}
constexpr ArgSpec writeSizedBy(uint32_t argument, bool nullable = false) {
  return {ArgUse::Write, {ArgSize::From::Argument, argument}, nullable};
}
constexpr ArgSpec updateSizedAt(uint32_t argument, bool nullable = false) {
  return {ArgUse::Update, {ArgSize::From::Pointee, argument}, nullable};
}
constexpr ArgSpec writeSizedAt(uint32_t argument, bool nullable = false) {
  return {ArgUse::Write, {ArgSize::From::Pointee, argument}, nullable};
}
constexpr ArgSpec readTable(uint32_t lengthOffset, bool nullable = false) {
  return {ArgUse::Read, {ArgSize::From::TableLength, lengthOffset}, nullable};
}
constexpr ArgSpec string16(bool nullable = false) {
  return {ArgUse::String16, {}, nullable};
}
constexpr ArgSpec updateBufferAt(uint32_t sizePointerArgument) {
  return {ArgUse::UpdateBuffer, {ArgSize::From::Pointee, sizePointerArgument}, false};
}
constexpr ArgSpec self(HandedKind kind) {
  return {ArgUse::Self, {}, false, kind};
}

constexpr HostFunction hostFunction(const void *address, const char *name, Returns returns,
                                    std::initializer_list<ArgSpec> args) {
  HostFunction f{address, name, returns, static_cast<uint8_t>(args.size()), {}};
  size_t i = 0;
  for (const ArgSpec &a : args)
    f.args[i++] = a;
  return f;
}

// Each stand-in's list (in the file that defines its functions).
std::span<const HostFunction> bootServiceFunctions();
std::span<const HostFunction> runtimeServiceFunctions();
std::span<const HostFunction> pcdFunctions();
std::span<const HostFunction> firmwareVolumeFunctions();
std::span<const HostFunction> acpiSupportFunctions();
std::span<const HostFunction> smmCommunicationFunctions();
std::span<const HostFunction> smmBase2Functions();
std::span<const HostFunction> smmSystemTableFunctions();

// Every list above.
std::array<std::span<const HostFunction>, 8> allHostFunctions();

} // namespace sim
