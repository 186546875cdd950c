// Entry point of the proxy.
#include <cstdio>

int main() {
    std::fputs("quorvex: the proxy server is not part of this build yet\n", stderr);
    return 1;
}
