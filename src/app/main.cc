// Veltrano's entry point.
#include <cstdio>

int main() {
  std::printf("Veltrano 0.1.0\n");
  return 0;
}
