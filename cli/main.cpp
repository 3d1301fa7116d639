// Program entry. Start-up order, option handling and the run sequence are
// filled in as the client grows.
#include <cstdio>

int main() { return 0; }
