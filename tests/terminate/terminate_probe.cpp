// Ends through std::terminate in the way its argument names, linked as the
// programs are, so that the test sees what they would say.
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

int main(int argc, char** argv) {
    const char* how = argc > 1 ? argv[1] : "";
    if (std::strcmp(how, "bad_alloc") == 0) {
        throw std::bad_alloc();
    }
    if (std::strcmp(how, "runtime_error") == 0) {
        throw std::runtime_error("the probe's own text");
    }
    if (std::strcmp(how, "int") == 0) {
        throw 42;
    }
    std::terminate();
}
