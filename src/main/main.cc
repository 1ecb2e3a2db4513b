#include <cstdio>

int main() {
  std::fputs("orvenna: the service is not complete yet\n", stderr);
  return 1;
}
