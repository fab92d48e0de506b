// varomgrmon: the manager watchdog. The one include for code that wants every
// topic of the watchdog under the names the rest of the product knows them
// by; the watchdog's own files include only the topics they use.
#pragma once

#include "db_check.h"
#include "db_probe.h"
#include "debug_output.h"
#include "globals.h"
#include "launcher.h"
#include "pidfile.h"
#include "settings.h"
#include "shutdown_signal.h"
#include "startup.h"
#include "supervision.h"
#include "version.h"
