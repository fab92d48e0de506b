/* The installation root the programs act on. */
#include "install_root.h"

#include <stdlib.h>

const char* varo_installation_root(void) {
    const char* root = getenv("VARO_HOME");
    return root != NULL ? root : VARO_DEFAULT_ROOT;
}
