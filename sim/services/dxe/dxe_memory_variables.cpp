// DxeServices: memory below 4 GiB and the variable services.
#include "sim/services/dxe/dxe_services.h"

#include "sim/common/status.h"
#include "sim/common/utf.h"
#include "sim/services/core/guid_names.h"

#include <fmt/format.h>

#include <cstring>

namespace sim {
namespace {
constexpr uint64_t k4G = 1ull << 32;

// The name up to its NUL, read no further than one character past the longest name a variable
// can have: a longer result names no variable and is refused for a new one.
std::u16string nameOf(const CHAR16 *name) {
  size_t length = 0;
  while (name[length] != 0 && length <= kMaxVariableNameLength)
    ++length;
  return std::u16string(name, length); // measured first: built in one allocation
}

// The name in the trace, in UTF-8 (each lone surrogate as U+FFFD).
std::string printable(const std::u16string &s) {
  return utf16ToUtf8(s).text;
}
} // namespace

EFI_STATUS DxeServices::allocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memType, UINTN pages,
                                      EFI_PHYSICAL_ADDRESS *memory) {
  if (!memory || memType >= EfiMaxMemoryType)
    return EFI_INVALID_PARAMETER;
  switch (type) {
  case AllocateAnyPages:
  case AllocateMaxAddress: {
    const uint64_t limit = type == AllocateAnyPages ? k4G - 1 : *memory;
    const uint64_t a = memory_.allocatePages(pages, limit);
    if (!a)
      return EFI_OUT_OF_RESOURCES;
    *memory = a;
    return EFI_SUCCESS;
  }
  case AllocateAddress:
    return memory_.allocatePagesAt(*memory, pages) ? EFI_SUCCESS : EFI_NOT_FOUND;
  default:
    return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS DxeServices::freePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  return memory_.freePages(memory, pages) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS DxeServices::allocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  if (!buffer || type >= EfiMaxMemoryType || type == EfiConventionalMemory)
    return EFI_INVALID_PARAMETER;
  *buffer = memory_.allocatePool(size);
  return *buffer ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS DxeServices::freePool(VOID *buffer) {
  const bool ok = buffer && memory_.freePool(buffer);
  if (!buffer)
    memory_.noteBadFree("FreePool of a null pointer");
  if (tracing())
    svc(fmt::format("FreePool {} -> {}", buffer,
                    statusName(ok ? EFI_SUCCESS : EFI_INVALID_PARAMETER)));
  return ok ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS DxeServices::getVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                    UINTN *size, VOID *data) {
  std::u16string n = name ? nameOf(name) : std::u16string();
  auto done = [&](EFI_STATUS s) {
    if (tracing())
      svc(fmt::format("GetVariable \"{}\" {} size {} -> {}", printable(n), guidLabel(guid, true),
                      size ? *size : 0, statusName(s)));
    return s;
  };
  if (!name || !guid || !size)
    return done(EFI_INVALID_PARAMETER);
  const StoredVariable *v = variables_->find(n, Guid::fromBytes(guid));
  if (!v)
    return done(EFI_NOT_FOUND);
  if (*size < v->data.size()) {
    *size = v->data.size();
    return done(EFI_BUFFER_TOO_SMALL);
  }
  if (!data && !v->data.empty())
    return done(EFI_INVALID_PARAMETER);
  if (!v->data.empty())
    std::memcpy(data, v->data.data(), v->data.size());
  *size = v->data.size();
  if (attributes)
    *attributes = v->attributes;
  return done(EFI_SUCCESS);
}

EFI_STATUS DxeServices::getNextVariableName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid) {
  if (!nameSize || !name || !guid)
    return EFI_INVALID_PARAMETER;
  const auto &all = variables_->all();
  auto it = all.begin();
  if (name[0] != 0) {
    it = all.find({nameOf(name), Guid::fromBytes(guid)});
    if (it == all.end())
      return EFI_INVALID_PARAMETER;
    ++it;
  }
  if (it == all.end())
    return EFI_NOT_FOUND;
  const UINTN need = (it->first.first.size() + 1) * sizeof(CHAR16);
  if (*nameSize < need) {
    *nameSize = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, it->first.first.c_str(), need);
  std::memcpy(guid, it->first.second.data(), 16);
  *nameSize = need;
  return EFI_SUCCESS;
}

EFI_STATUS DxeServices::setVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                    UINTN size, const VOID *data) {
  std::u16string n = name ? nameOf(name) : std::u16string();
  auto done = [&](EFI_STATUS s) {
    if (tracing())
      svc(fmt::format("SetVariable \"{}\" {} attributes {:#x} size {} -> {}", printable(n),
                      guidLabel(guid, true), attributes, size, statusName(s)));
    return s;
  };
  if (!name || !guid || n.empty())
    return done(EFI_INVALID_PARAMETER);
  if (size != 0 && !data)
    return done(EFI_INVALID_PARAMETER);
  if ((attributes & kVarRuntimeAccess) && !(attributes & kVarBootServiceAccess))
    return done(EFI_INVALID_PARAMETER);
  if (attributes & ~uint32_t{kVarNonVolatile | kVarBootServiceAccess | kVarRuntimeAccess})
    return done(EFI_UNSUPPORTED); // authenticated and hardware-error variables are not kept here
  const Guid g = Guid::fromBytes(guid);
  const StoredVariable *existing = variables_->find(n, g);
  if (size == 0 || attributes == 0) {
    if (!existing)
      return done(EFI_NOT_FOUND);
    variables_->erase(n, g);
    return done(EFI_SUCCESS);
  }
  if (existing && existing->attributes != attributes)
    return done(EFI_INVALID_PARAMETER);
  // A name too long for the store, or data beyond what it holds, is refused as by a full
  // store: nothing enters that the store file could not carry to the next run.
  if (n.size() > kMaxVariableNameLength || !variables_->fits(n, g, size))
    return done(EFI_OUT_OF_RESOURCES);
  if (variableNameProblem(n))
    return done(EFI_INVALID_PARAMETER); // a lone surrogate: not a name
  const auto *bytes = static_cast<const uint8_t *>(data);
  variables_->put(n, g, StoredVariable{attributes, std::vector<uint8_t>(bytes, bytes + size)});
  return done(EFI_SUCCESS);
}

} // namespace sim
