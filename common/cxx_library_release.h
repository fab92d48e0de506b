// The programs take the place of pieces of the C++ library by their names:
// its throw helpers, std::terminate, operator new and delete
// (terminate_message.cpp) and std::string's members (string_instances.cpp).
// That holds only while the library declares and calls them as the releases
// of libstdc++ they were built and tested with do; any other library stops
// the build here rather than letting the exception runtime, or the library's
// own terminate handler, back in unseen.
#pragma once

#include <cstddef>  // the library's configuration, with its release number

#if !defined(__GLIBCXX__) || !defined(_GLIBCXX_RELEASE)
#error \
    "the replacements of the C++ library's throwing pieces are written for libstdc++ (releases 11 and 12); build with it, or without VARO_STATIC_CXX_RUNTIME"
#elif _GLIBCXX_RELEASE < 11 || _GLIBCXX_RELEASE > 12
#error \
    "libstdc++ of a release other than 11 or 12, those the replacements of its throwing pieces were tried with. Check bits/functexcept.h for throw helpers added or changed (terminate_message.cpp must define each one the programs use), that std::terminate, operator new and delete and std::string's members (extern template in bits/basic_string.tcc) are still taken from the program before the library; then build (cmake/check_no_exception_runtime.sh runs after each link), run the terminate_message test, and widen the range in common/cxx_library_release.h"
#endif
