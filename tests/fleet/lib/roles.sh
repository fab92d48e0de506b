# shellcheck shell=bash
# shellcheck disable=SC2034 # the tables are read by run_fleet.sh
# The fleet's appliances by role: what is planted on each, and what must
# arrive at the receiver for it (sourced by run_fleet.sh).
#
# A row: ROLE ALERTS SHOW SHOW_MIN LINKS
#   ALERTS     the alerts that must arrive for that appliance, comma
#              separated; "-" for none (the healthy ones, and a long but
#              healthy recovery); ALERT:SECONDS gives that alert a SHOW of
#              its own
#   SHOW       seconds from the fault to the state that the alerts' rules
#              test being in the watchdog's or the run's file, at most
#   SHOW_MIN   the same, at least
#   LINKS      "links": links planted in its metrics folder, "tmpfs": its
#              metrics folder is a small file system of its own; "-" neither
#
# An alert must arrive no sooner than SHOW_MIN plus its rule's for: after
# the fault, and no later than its floor: SHOW plus for:, a scrape interval,
# an evaluation interval and Alertmanager's group wait (plus FLEET_SLACK).
FLEET_FAULT_ROWS=(
    # Killed a second or two after every start, before the next pass: three
    # starts at the watchdog's pace (a 5 s pause, the launcher's 2 s, the
    # start) take some 25 s, and from the first pass after the fault on,
    # every pass finds the manager not running.
    "crashloop  VaroManagerCrashLoop,VaroManagerNotRunning:10 25 0 -"
    # Refused at once: down at the third pass, some 15 s on, when the
    # recipient check is switched off too.
    "admindb    VaroAdminDatabaseDown,VaroRecipientCheckOff 15  0   -"
    # Silent: each pass waits out the 10 s probe, three passes some 50 s.
    "quarantine VaroQuarantineDatabaseFailing              50  0   -"
    # The file's last update was at most 30 s old at the stop; stale after
    # 90 s.
    "sigstop    VaroWatchdogStalled                        90  60  -"
    "sigterm    VaroWatchdogStopped                        5   0   links"
    # From the database's return: the next pass (5 s), the launcher's 2 s
    # pause and the 300 s bound.
    "hung       VaroControlScriptAtBound                   310 300 -"
    "runfail    VaroMaintenanceRunFailed                   2   0   links"
    "nocron     VaroMaintenanceRunsStopped                 2   0   -"
    # A 40 s outage, then a 3-minute manager restart: nothing.
    "slow       -                                          0   0   -"
    # No write fits any more: as a stopped watchdog's, the file goes stale.
    "fullfs     VaroWatchdogStalled                        90  60  tmpfs"
)
# Healthy appliances: one with links planted, the others plain.
FLEET_HEALTHY_ROWS=(
    "healthy    -                                          0   0   links"
    "healthy    -                                          0   0   -"
)

# The rules' for:, in seconds: the product's thresholds, as the fleet
# expects them.
declare -A FLEET_FOR=(
    [VaroManagerNotRunning]=120 [VaroManagerCrashLoop]=120 [VaroAdminDatabaseDown]=120
    [VaroRecipientCheckOff]=60 [VaroQuarantineDatabaseFailing]=120 [VaroWatchdogStalled]=60
    [VaroWatchdogStopped]=120 [VaroControlScriptAtBound]=60 [VaroJournalLinesLost]=60
    [VaroMaintenanceRunNotFinished]=300 [VaroMaintenanceRunsStopped]=300
    [VaroMaintenanceRunFailed]=60 [VaroTextfileCollectorError]=300
)

# Seconds after the mend within which the resolved notification must come:
# the state's change, a scrape, an evaluation and Alertmanager's group
# interval; longer where the rule looks back over a window (the crash loop's
# five minutes of starts, the overrun's fifteen).
declare -A FLEET_RESOLVE_LIMIT=(
    [VaroManagerCrashLoop]=$((300 + 90)) [VaroControlScriptAtBound]=$((900 + 90))
)
FLEET_RESOLVE_DEFAULT=90
