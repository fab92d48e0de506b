"""Reads the watchdog's operator view for the scenarios (operator_view.sh).

    operator_view.py status FILE
        FILE holds status texts, one a line. Prints one summary a line, or
        fails naming the first text that is not in the status line's form.
    operator_view.py metrics FILE...
        Parses each metrics file with Debian's Prometheus client parser and
        prints one summary a file, or fails naming the file and the reason.
    operator_view.py value FILE SAMPLE [LABEL=VALUE...]
        The value of one sample of a metrics file (an integer when it is
        one); nothing when the file has no such sample.

A summary holds what both views show, in the same words, so that a metrics
file and the status text of the same pass can be compared as strings:

    pass=N running=0|1 waiting=COMMAND|none manager=running|stopped starts=K
    admin=ADDRESS:PORT failing=F reachable=0|1 rcpt_check=on|off listed=L
    quarantine=ADDRESS:F,... quarantine_failing=Q

(quarantine: the failing ones the status line names, the first three).

Run with Debian's interpreter (/usr/bin/python3), the one its
python3-prometheus-client is installed for.
"""

import re
import sys

# A time of another day than the view's carries its date.
TIME = r"(?:\d{4}-\d\d-\d\d )?\d\d:\d\d:\d\d"
STATUS = re.compile(
    r"pass (?P<pass>\d+): "
    r"(?P<stopped>watchdog stopped; )?"
    r"(?:waiting for (?P<waiting>\S+)(?: since " + TIME + r")?; )?"
    r"manager (?:running \(pid (?P<pid>\d+), (?:started " + TIME + r", )?"
    r"|not running \((?:last started " + TIME + r", )?)"
    r"(?P<starts>\d+) (?P<starts_word>starts?)\); "
    r"admin db (?:not read yet|(?P<admin>\S+) (?:reachable"
    r"|failing (?P<failing>\d+) (?P<failing_word>pass(?:es)?)"
    r"|down \(failing (?P<down>\d+) (?P<down_word>pass(?:es)?)\))); "
    r"(?P<rcpt_off>recipient check off(?: since " + TIME + r")?; )?"
    r"(?P<listed>\d+) (?P<listed_word>quarantine dbs? listed)"
    r"(?P<failing_dbs>(?:, \S+ failing \d+ pass(?:es)?)*)"
    r"(?:, (?P<more>\d+) more failing)?; "
    r"(?:no action yet|last action (?:" + TIME + r" )?[ -~]+?)"
    r"(?:, \d+ journal lines? lost)?"
)
FAILING_DB = re.compile(r", (\S+) failing (\d+) (pass(?:es)?)")

REQUIRED = [
    "varomgrmon_passes_total",
    "varomgrmon_last_pass_timestamp_seconds",
    "varomgrmon_last_update_timestamp_seconds",
    "varomgrmon_running",
    "varomgrmon_manager_running",
    "varomgrmon_manager_starts_total",
    "varomgrmon_database_reachable",
    "varomgrmon_database_failing_passes",
    "varomgrmon_quarantine_databases_listed",
    "varomgrmon_quarantine_databases_failing",
    "varomgrmon_rcpt_check_switched_off",
    "varomgrmon_rcpt_check_switched_off_timestamp_seconds",
    "varomgrmon_recovery_actions_total",
    "varomgrmon_bound_overruns_total",
    "varomgrmon_waiting",
    "varomgrmon_waiting_since_timestamp_seconds",
    "varomgrmon_journal_lines_lost_total",
    "varomgrmon_metrics_writes_skipped_total",
]


def plural_right(count, word, one, many):
    return word == (one if int(count) == 1 else many)


def status_summary(text):
    match = STATUS.fullmatch(text)
    if match is None:
        raise ValueError("not a status line")
    g = match.groupdict()
    checks = [
        plural_right(g["starts"], g["starts_word"], "start", "starts"),
        plural_right(g["listed"], g["listed_word"], "quarantine db listed", "quarantine dbs listed"),
    ]
    if g["failing"] is not None:
        checks.append(plural_right(g["failing"], g["failing_word"], "pass", "passes"))
    if g["down"] is not None:
        checks.append(plural_right(g["down"], g["down_word"], "pass", "passes"))
    dbs = []
    for address, count, word in FAILING_DB.findall(g["failing_dbs"]):
        checks.append(plural_right(count, word, "pass", "passes"))
        dbs.append(f"{address}:{count}")
    if not all(checks):
        raise ValueError("a count with the wrong singular or plural")
    failing = g["failing"] or g["down"] or "0"
    # Before the first pass the settings, and so the address, are not read.
    admin = g["admin"] or "unread"
    quarantine_failing = len(dbs) + int(g["more"] or 0)
    return (
        f"pass={g['pass']} running={0 if g['stopped'] else 1} waiting={g['waiting'] or 'none'} "
        f"manager={'running' if g['pid'] else 'stopped'} starts={g['starts']} "
        f"admin={admin} failing={failing} reachable={1 if failing == '0' else 0} "
        f"rcpt_check={'off' if g['rcpt_off'] else 'on'} "
        f"listed={g['listed']} quarantine={','.join(dbs)} quarantine_failing={quarantine_failing}"
    )


def number(value):
    return str(int(value)) if float(value).is_integer() else repr(value)


def parse_metrics(path):
    from prometheus_client.parser import text_string_to_metric_families

    with open(path, "rb") as f:
        raw = f.read()
    # A scraper refuses a file that is not UTF-8, or one cut short.
    text = raw.decode("utf-8")
    if not text.endswith("\n"):
        raise ValueError("does not end with a newline")
    samples = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            key = (sample.name, tuple(sorted(sample.labels.items())))
            if key in samples:
                raise ValueError(f"sample {key} twice")
            samples[key] = sample.value
    names = {name for name, _ in samples}
    missing = [name for name in REQUIRED if name not in names]
    if missing:
        raise ValueError(f"no samples of {', '.join(missing)}")
    return samples


# The failing quarantine databases the status line names.
NAMED_IN_STATUS = 3
WAIT_COMMANDS = ["disable_rcpt_check", "killall_euqutil", "killall_db_maintain", "peer_list",
                 "S99MANAGER", "rcVaro"]


def metrics_summary(samples):
    def one(name, **labels):
        return samples[(name, tuple(sorted(labels.items())))]

    admin = [dict(l) for n, l in samples if n == "varomgrmon_database_failing_passes"
             and dict(l).get("role") == "administration"]
    if len(admin) != 1:
        raise ValueError("not one administration database")
    labels = admin[0]
    failing = one("varomgrmon_database_failing_passes", **labels)
    reachable = one("varomgrmon_database_reachable", **labels)
    dbs = []
    for name, quarantine in samples:
        quarantine = dict(quarantine)
        if name != "varomgrmon_database_failing_passes" or quarantine.get("role") != "quarantine":
            continue
        if quarantine.get("port") != "5432":
            raise ValueError(f"quarantine database {quarantine} not on port 5432")
        # Every listed database has its series; reachable is whether it fails.
        passes = samples[(name, tuple(sorted(quarantine.items())))]
        if one("varomgrmon_database_reachable", **quarantine) != (1 if passes == 0 else 0):
            raise ValueError(f"quarantine database {quarantine['address']}: reachable and "
                             f"failing passes disagree")
        if passes > 0 and len(dbs) < NAMED_IN_STATUS:
            dbs.append(f"{quarantine['address']}:{number(passes)}")
    waits = [command for command in WAIT_COMMANDS
             if one("varomgrmon_waiting", command=command) == 1]
    if len(waits) > 1:
        raise ValueError(f"waiting for {waits} at once")
    starts = sum(value for (name, _), value in samples.items()
                 if name == "varomgrmon_manager_starts_total")
    return (
        f"pass={number(one('varomgrmon_passes_total'))} "
        f"running={number(one('varomgrmon_running'))} waiting={waits[0] if waits else 'none'} "
        f"manager={'running' if one('varomgrmon_manager_running') == 1 else 'stopped'} "
        f"starts={number(starts)} admin={labels['address']}:{labels['port']} "
        f"failing={number(failing)} reachable={number(reachable)} "
        f"rcpt_check={'off' if one('varomgrmon_rcpt_check_switched_off') == 1 else 'on'} "
        f"listed={number(one('varomgrmon_quarantine_databases_listed'))} quarantine={','.join(dbs)} "
        f"quarantine_failing={number(one('varomgrmon_quarantine_databases_failing'))}"
    )


def main(argv):
    if len(argv) >= 3 and argv[1] == "status":
        with open(argv[2], encoding="ascii") as f:
            for line in f:
                line = line.rstrip("\n")
                try:
                    print(status_summary(line))
                except ValueError as error:
                    print(f"status text [{line}]: {error}", file=sys.stderr)
                    return 1
        return 0
    if len(argv) >= 3 and argv[1] == "metrics":
        for path in argv[2:]:
            try:
                print(metrics_summary(parse_metrics(path)))
            except Exception as error:  # the parser's own errors are of several kinds
                print(f"metrics file {path}: {type(error).__name__}: {error}", file=sys.stderr)
                return 1
        return 0
    if len(argv) >= 4 and argv[1] == "value":
        labels = tuple(sorted(tuple(item.split("=", 1)) for item in argv[4:]))
        try:
            samples = parse_metrics(argv[2])
        except Exception as error:
            print(f"metrics file {argv[2]}: {type(error).__name__}: {error}", file=sys.stderr)
            return 1
        if (argv[3], labels) in samples:
            print(number(samples[(argv[3], labels)]))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
