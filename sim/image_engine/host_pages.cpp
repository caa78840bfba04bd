#include "sim/image_engine/host_pages.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace sim {

HostPageAccess hostPageAccess(uint64_t address) {
  uint8_t byte = 0;
  iovec local{&byte, 1};
  iovec remote{reinterpret_cast<void *>(address), 1};
  const pid_t self = getpid();
  if (process_vm_readv(self, &local, 1, &remote, 1, 0) != 1)
    return HostPageAccess::None;
  // Writing the byte back unchanged tells a read-only page from a writable one; the boot runs on
  // this one thread, so nothing changes the byte in between.
  if (process_vm_writev(self, &local, 1, &remote, 1, 0) != 1)
    return HostPageAccess::Read;
  return HostPageAccess::ReadWrite;
}

bool HostCodeMap::contains(uint64_t address) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (const Range &r : ranges_)
      if (address >= r.begin && address < r.end)
        return true;
    if (attempt == 0)
      reload();
  }
  return false;
}

void HostCodeMap::reload() {
  ranges_.clear();
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long begin = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &begin, &end, perms) != 3)
      continue;
    if (perms[2] == 'x')
      ranges_.push_back({begin, end});
  }
}

} // namespace sim
