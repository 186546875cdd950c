/*
 * Hands control to proxyMain, which ends the process itself through _exit.
 */
#include "proxy.hpp"

int main() { proxyMain(); }
