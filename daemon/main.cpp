#include <cstdio>

int main() {
  std::fputs("trellquind\n", stderr);
  return 0;
}
