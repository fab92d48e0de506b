// The version functions, exported to the product's shared libraries (C
// linkage, default visibility; varomgrmon.exports keeps them the program's
// only dynamic symbols).
#pragma once

extern "C" const char* GetVaroVersionStr();
extern "C" int GetVaroVersion();
