// A C++ program that does nothing: the floor every program start pays (loader, C++ runtime).
#include <iostream>

int main() {
    std::cout << std::flush;
    return 0;
}
