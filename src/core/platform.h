// The few operating-system services the library uses, behind one small layer:
// loading the WebGPU library, a monotonic clock, the terminal check and the
// environment for diagnostic colour, and page-sized host memory for the arenas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pm::platform {

// Shared-library loading. openLibrary returns null when the file cannot be loaded,
// whatever the reason; symbol returns null when the name is not exported.
void* openLibrary(const char* path);
void* librarySymbol(void* library, const char* name);
void closeLibrary(void* library);

// The WebGPU library's file name and the path separator of this platform.
inline constexpr std::string_view kWebGpuLibraryName = "libwgpu_native.so";
inline constexpr char kPathSeparator = '/';

// Monotonic high-resolution counter: ticks and ticks per second.
uint64_t counterTicks();
uint64_t counterFrequency();

// Whether standard error is a terminal that takes escape sequences.
bool stderrIsTerminal();
// Whether the environment has a variable of this name, compared without regard to
// letter case; the value is not looked at.
bool environmentHasVariable(std::string_view name);
// Writes the bytes to standard error in one call; failures are ignored.
void writeStderr(const char* data, size_t size);

// Hands the free pages of the process's heap back to the system once more than
// `beyond` bytes of it lie free (any amount for 0). The shader compiler frees
// most of what a pipeline build allocates, but the heap keeps it for the process.
void returnFreedHeap(size_t beyond = 0);

// Whole pages of zeroed host memory; null on failure. Free with the same size.
void* allocatePages(size_t size);
void freePages(void* memory, size_t size);

}  // namespace pm::platform
