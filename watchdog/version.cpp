// The version functions that the product's shared libraries call back into:
// the program's only dynamic exports (varomgrmon.exports).
#include "version.h"

extern "C" __attribute__((visibility("default"))) const char* GetVaroVersionStr() {
    return "Version 8.2-Build_Linux_1762 $Date: Oct 24 2014 04:28:17$";
}

extern "C" __attribute__((visibility("default"))) int GetVaroVersion() {
    return 536872674;
}
