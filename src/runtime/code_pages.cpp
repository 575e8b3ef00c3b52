#include "runtime/code_pages.hpp"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace {

bool contains(const dl_phdr_info& object, std::uintptr_t address) {
  for (int i = 0; i < object.dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = object.dlpi_phdr[i];
    const std::uintptr_t start = object.dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_LOAD && address >= start && address - start < segment.p_memsz) return true;
  }
  return false;
}

// Populates the page tables of every executable segment of the loaded object
// that holds the address `data` points to; ends the walk there.
int map_code_of(dl_phdr_info* object, std::size_t, void* data) {
  if (!contains(*object, *static_cast<const std::uintptr_t*>(data))) return 0;
  const auto page = static_cast<std::uintptr_t>(getpagesize());
  for (int i = 0; i < object->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = object->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    const std::uintptr_t start = (object->dlpi_addr + segment.p_vaddr) & ~(page - 1);
    const std::uintptr_t end = object->dlpi_addr + segment.p_vaddr + segment.p_memsz;
    // Advice only: an older kernel refuses it, and the code then faults in as it runs.
    madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_READ);
  }
  return 1;
}

}  // namespace

void map_library_code() noexcept {
  static const bool mapped = [] {
    std::uintptr_t inside = reinterpret_cast<std::uintptr_t>(&map_library_code);
    return dl_iterate_phdr(map_code_of, &inside) != 0;
  }();
  (void)mapped;
}
