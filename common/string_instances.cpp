// The programs' own copy of std::string's code, compiled as they are, without
// exceptions. The C++ library declares std::string's members as instantiated
// in the library itself, whose copy is built with exceptions: its cleanups
// would bring the exception runtime back into every program. This explicit
// instantiation provides the same members from this object instead, which
// the programs link before the library; unused members are dropped at link
// time like any other unused code.
#include <string>

template class std::__cxx11::basic_string<char>;
