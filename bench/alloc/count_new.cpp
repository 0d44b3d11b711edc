// Linked into danaloka only by the allocation-counting bench build (DANALOKA_COUNT_ALLOCATIONS):
// counts every call of the replaceable operator new in the process. SIGUSR2 writes the count so
// far to standard error as one line, "allocations: N", so that a benchmark can take the count
// before and after a load and divide by the requests served. libpq and the other C libraries
// allocate with malloc, which is not counted.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

std::atomic<uint64_t> allocations{0};

void write_count(int) {
  char line[40] = "allocations: ";
  char digits[21];
  int length = 0;
  uint64_t value = allocations.load(std::memory_order_relaxed);
  do {
    digits[length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  int at = 13;
  while (length > 0) line[at++] = digits[--length];
  line[at++] = '\n';
  (void)!::write(STDERR_FILENO, line, static_cast<size_t>(at));  // async-signal-safe
}

const bool installed = [] {
  struct sigaction action {};
  action.sa_handler = write_count;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGUSR2, &action, nullptr) == 0;
}();

void* counted(std::size_t size, std::size_t alignment = 0) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  void* memory = nullptr;
  if (alignment > alignof(std::max_align_t)) {
    if (::posix_memalign(&memory, alignment, size) != 0) memory = nullptr;
  } else {
    memory = std::malloc(size);
  }
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return counted(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return counted(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
