#include "support/child_process.h"

#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace pm::test {

void armChildTimeout(unsigned seconds) { alarm(seconds); }

uint64_t mappingCount() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  uint64_t count = 0;
  while (std::getline(maps, line)) ++count;
  return count;
}

bool leaveMappings(uint64_t left) {
  std::ifstream limitFile("/proc/sys/vm/max_map_count");
  uint64_t limit = 0;
  if (!(limitFile >> limit)) return false;
  const uint64_t used = mappingCount();
  if (used + left >= limit) return true;
  // Every other page of one reserved range made readable: each page becomes a
  // mapping of its own, as the neighbours differ in protection.
  const uint64_t pairs = (limit - used - left) / 2;
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  auto* range = static_cast<uint8_t*>(
      mmap(nullptr, 2 * pairs * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  if (range == MAP_FAILED) return false;
  for (uint64_t i = 0; i < pairs; ++i) {
    if (mprotect(range + 2 * i * page, page, PROT_READ) != 0) return false;
  }
  return true;
}

}  // namespace pm::test
