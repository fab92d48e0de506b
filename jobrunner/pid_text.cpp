// The text of a pid file.
#include "pid_text.h"

#include "decimal.h"

namespace jobrunner {

pid_t old_pid_from_text(const char* text) {
    // Zero and negative ids address process groups or every process.
    int number = varo_clamped_decimal(text);
    return number > 0 ? number : 0;
}

}  // namespace jobrunner
