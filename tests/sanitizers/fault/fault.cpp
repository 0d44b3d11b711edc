// A program that makes one sanitizer report on purpose, named by its argument: heap-overflow,
// signed-overflow, leak or data-race. It prints "survived" if it is still running after the
// fault, which a sanitizer told to halt on the first report never lets it do.
#include <climits>
#include <cstdio>
#include <string_view>
#include <thread>

namespace {

int* volatile kept;  // volatile, so that the faults below are not optimised away

int heap_overflow(int argc) {
  kept = new int[4]{};
  const int value = kept[argc + 3];
  delete[] kept;
  return value;
}

int signed_overflow(int argc) {
  volatile int big = INT_MAX;
  return big + argc;
}

int leak() {
  kept = new int[16]{};
  kept = nullptr;
  return 0;
}

int data_race() {
  int counter = 0;
  std::thread other([&counter] {
    for (int i = 0; i < 1000; ++i) ++counter;
  });
  for (int i = 0; i < 1000; ++i) ++counter;
  other.join();
  return counter > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view fault = argc > 1 ? argv[1] : "";
  int result = 0;
  if (fault == "heap-overflow") result = heap_overflow(argc);
  if (fault == "signed-overflow") result = signed_overflow(argc);
  if (fault == "leak") result = leak();
  if (fault == "data-race") result = data_race();
  std::printf("survived %d\n", result);
  return 0;
}
