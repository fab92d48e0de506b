// varotasks: the hourly maintenance job runner. The one include for main and
// for code that wants every topic of the run under the names the rest of the
// product knows them by.
#pragma once

#include "debug_log.h"
#include "ini_reader.h"
#include "local_day.h"
#include "own_pid_file.h"
#include "pid_text.h"
#include "run_report.h"
#include "run_settings.h"
#include "run_setup.h"
#include "schedule.h"
#include "system_report_sink.h"
