// Debian's Prometheus client parser (python3-prometheus-client) as the tests'
// judge of the metrics texts: what a scraper reads back from a text.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "test_support.h"

namespace test {

// Debian's interpreter: the one that Debian's python3-prometheus-client
// installs the module for, whatever other python3 comes first in PATH.
inline constexpr char kPython[] = "/usr/bin/python3";

inline bool prometheus_parser_installed() {
    const ChildOutcome outcome = run_bounded([] {
        execl(kPython, kPython, "-c", "import prometheus_client.parser", nullptr);
        _exit(127);
    });
    return outcome.exited_with(0);
}

// The families the parser finds in `text` (name, type, number of samples, a
// line each), and after each family the samples that carry the label
// `label`: its value as Python writes it, and the sample's value. A text the
// parser refuses fails the calling test.
inline std::string parsed_by_prometheus(const std::string& text, const std::string& label) {
    static const char kParserScript[] = R"(import sys
from prometheus_client.parser import text_string_to_metric_families
label = sys.argv[2]
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    print(family.name, family.type, len(family.samples))
    for sample in family.samples:
        if label in sample.labels:
            print(' ', repr(sample.labels[label]), sample.value)
)";
    ScopedTempDir dir;
    write_file(dir / "metrics", text);
    const ChildOutcome outcome = run_bounded([&] {
        const std::string path = dir / "metrics";
        execl(kPython, kPython, "-c", kParserScript, path.c_str(), label.c_str(), nullptr);
        _exit(127);
    });
    EXPECT_TRUE(outcome.exited_with(0)) << outcome.output;
    return outcome.output;
}

}  // namespace test
