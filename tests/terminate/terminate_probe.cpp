// Ends through each way the C++ library ends a program built as ours are
// (without exceptions), as its argument names, linked as the programs are,
// so that the test sees what they would say.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <string>

// What the compiler puts in an abstract class's table for a pure function:
// a call that reaches it (through an object under construction, say) ends
// here.
extern "C" void __cxa_pure_virtual();

namespace {

// A size no allocation can have; volatile, so that the compiler cannot see
// the allocation fail and leave it out.
volatile std::size_t g_huge = SIZE_MAX - 4096;

}  // namespace

int main(int argc, char** argv) {
    const char* how = argc > 1 ? argv[1] : "";
    if (std::strcmp(how, "bad_alloc") == 0) {
        void* block = ::operator new(g_huge);
        std::printf("%p\n", block);
    } else if (std::strcmp(how, "length_error") == 0) {
        std::string text;
        text.reserve(text.max_size() + 1);
    } else if (std::strcmp(how, "out_of_range") == 0) {
        std::string text("abc");
        std::printf("%c\n", text.at(std::strlen(how)));
    } else if (std::strcmp(how, "bad_function_call") == 0) {
        std::function<void()> nothing;
        nothing();
    } else if (std::strcmp(how, "pure_virtual") == 0) {
        __cxa_pure_virtual();
    }
    std::terminate();
}
