// The programs' own copy of std::string's code, compiled as they are, without
// exceptions. The C++ library declares std::string's members as instantiated
// in the library itself, whose copy is built with exceptions: its cleanups
// would bring the exception runtime back into every program. This explicit
// instantiation provides the same members from this object instead, which
// the programs link before the library; unused members are dropped at link
// time like any other unused code.
#include <string>

#include "cxx_library_release.h"

// std::string under either of the library's string ABIs.
template class std::basic_string<char>;
