#!/usr/bin/env python3
"""The fleet's three views of its alerts, as tab-separated lines for the
shell: the receiver's record, Prometheus's /api/v1/alerts and Alertmanager's
/api/v2/alerts; and Prometheus queries and its TSDB status.

    fleet_view.py notifications RECORD
        one line per alert of each notification, in the order they came:
        RECEIVED STATUS ALERTNAME INSTANCE SEVERITY SUMMARY
        (RECEIVED in whole seconds since the epoch)
    fleet_view.py describe RECORD ALERTNAME INSTANCE STATUS
        the first such notification's alert, as a person reads it
    fleet_view.py prometheus-alerts URL
        ALERTNAME INSTANCE STATE (pending or firing)
    fleet_view.py alertmanager-alerts URL
        ALERTNAME INSTANCE STATE (active, suppressed, unprocessed)
    fleet_view.py query URL PROMQL
        INSTANCE VALUE for each sample of an instant query ("-": no instance)
    fleet_view.py tsdb URL
        KEY VALUE: the head's series, and series by instance and by metric
"""
import json
import sys
import urllib.parse
import urllib.request


def fetch(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as answer:
            return json.load(answer)
    except (OSError, ValueError) as error:
        # One line, not a trace: the caller polls again or reports.
        sys.exit(f"fleet_view.py: {url}: {error}")


def tab(*fields):
    print("\t".join(str(f).replace("\t", " ").replace("\n", " ") for f in fields))


def record_alerts(record):
    """Each alert of each notification: (received, alert), in record order."""
    with open(record, encoding="utf-8") as lines:
        for line in lines:
            line = line.strip()
            if not line:
                continue
            entry = json.loads(line)
            for alert in entry["payload"].get("alerts", []):
                yield entry["received"], alert


def notifications(record):
    for received, alert in record_alerts(record):
        labels = alert.get("labels", {})
        tab(int(received), alert.get("status", "?"), labels.get("alertname", "?"),
            labels.get("instance", "-"), labels.get("severity", "-"),
            alert.get("annotations", {}).get("summary", ""))


def describe(record, alertname, instance, status):
    for received, alert in record_alerts(record):
        labels = alert.get("labels", {})
        if (labels.get("alertname"), labels.get("instance"), alert.get("status")) != (
                alertname, instance, status):
            continue
        shown = {k: v for k, v in sorted(labels.items()) if k not in ("alertname", "instance")}
        annotations = alert.get("annotations", {})
        print(f"[{status.upper()}] {alertname} on {instance} {shown}")
        print(f"  summary: {annotations.get('summary', '')}")
        print(f"  description: {annotations.get('description', '')}")
        return
    sys.exit(f"no {status} notification of {alertname} on {instance}")


def prometheus_alerts(url):
    for alert in fetch(url + "/api/v1/alerts")["data"]["alerts"]:
        labels = alert["labels"]
        tab(labels.get("alertname", "?"), labels.get("instance", "-"), alert.get("state", "?"))


def alertmanager_alerts(url):
    for alert in fetch(url + "/api/v2/alerts"):
        labels = alert["labels"]
        tab(labels.get("alertname", "?"), labels.get("instance", "-"),
            alert.get("status", {}).get("state", "?"))


def query(url, promql):
    answer = fetch(url + "/api/v1/query?" + urllib.parse.urlencode({"query": promql}))
    data = answer["data"]
    if data["resultType"] == "scalar":
        tab("-", data["result"][1])
        return
    for sample in data["result"]:
        tab(sample["metric"].get("instance", "-"), sample["value"][1])


def tsdb(url):
    data = fetch(url + "/api/v1/status/tsdb")["data"]
    tab("head_series", data["headStats"]["numSeries"])
    for pair in data.get("seriesCountByLabelValuePair", []):
        tab("series_by_label_value", pair["name"], pair["value"])
    for pair in data.get("seriesCountByMetricName", []):
        tab("series_by_metric", pair["name"], pair["value"])


def main():
    commands = {
        "notifications": (notifications, 1),
        "describe": (describe, 4),
        "prometheus-alerts": (prometheus_alerts, 1),
        "alertmanager-alerts": (alertmanager_alerts, 1),
        "query": (query, 2),
        "tsdb": (tsdb, 1),
    }
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        sys.exit(__doc__)
    function, count = commands[sys.argv[1]]
    if len(sys.argv) != count + 2:
        sys.exit(__doc__)
    function(*sys.argv[2:])


if __name__ == "__main__":
    main()
