/*
 * Implements the platform layer on POSIX. It loads libraries with dlopen and reads the clock
 * through CLOCK_MONOTONIC in nanoseconds. It checks colour support with isatty and TERM, and finds
 * names by walking environ. Heap is returned through glibc's malloc_trim, and arena memory is
 * anonymous mmap pages, which the kernel zero-fills.
 */
#include "core/platform.h"

#include <dlfcn.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace pm::platform {

void* openLibrary(const char* path) {
  // RTLD_LOCAL keeps the implementation's symbols out of the global namespace, so two
  // loads of different builds cannot interpose on each other.
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void* librarySymbol(void* library, const char* name) {
  return library ? dlsym(library, name) : nullptr;
}

void closeLibrary(void* library) {
  if (library) dlclose(library);
}

uint64_t counterTicks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Ticks are nanoseconds, matching the fixed frequency of 10^9 below.
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

uint64_t counterFrequency() { return 1000000000ull; }

bool stderrIsTerminal() {
  if (!isatty(STDERR_FILENO)) return false;
  const char* term = std::getenv("TERM");
  // An unset TERM still counts as a terminal; only "dumb" turns escapes off.
  return !(term && std::strcmp(term, "dumb") == 0);
}

bool environmentHasVariable(std::string_view name) {
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* text = *entry;
    const char* equals = std::strchr(text, '=');
    // An entry without '=' is compared as a whole name.
    size_t length = equals ? size_t(equals - text) : std::strlen(text);
    if (length != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < length && same; ++i) {
      // The cast keeps negative char values out of tolower, whose argument must fit unsigned char
      // or be EOF.
      same = std::tolower(static_cast<unsigned char>(text[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return true;
  }
  return false;
}

void writeStderr(const char* data, size_t size) {
  // Loops because write may accept fewer bytes than asked; an error or zero-byte write stops it.
  while (size > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, size);
    if (written <= 0) return;
    data += written;
    size -= size_t(written);
  }
}

void returnFreedHeap(size_t beyond) {
#if defined(__GLIBC__)
#if __GLIBC__ > 2 || __GLIBC_MINOR__ >= 33
  // A trim walks the whole heap: it is skipped while little lies free.
  if (beyond > 0 && mallinfo2().fordblks <= beyond) return;
#endif
  malloc_trim(0);
#else
  (void)beyond;
#endif
}

void* allocatePages(size_t size) {
  if (size == 0) return nullptr;
  // Anonymous private mappings start zero-filled, which gives the zeroed memory the header
  // promises.
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

void freePages(void* memory, size_t size) {
  if (memory && size) munmap(memory, size);
}

}  // namespace pm::platform
