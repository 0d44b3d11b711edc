// A strict reader of the Prometheus text exposition format (version 0.0.4) for the tests: it
// refuses what a scraper would refuse or misread, and returns every sample by series.
#pragma once

#include <map>
#include <string>

#include "platform/core/result.hpp"

namespace metrics_test {

// Series key: the metric name followed by its labels in name order, as in
// `danaloka_mails_total{outcome="sent"}`; a metric without labels is its bare name.
using Samples = std::map<std::string, double>;

struct Exposition {
  Samples samples;
  std::map<std::string, std::string> types;  // metric family name -> "counter", "gauge", ...
};

// The samples and declared types of `text`, or the first rule it breaks with its line number.
platform::Result<Exposition> read_exposition(const std::string& text);

}  // namespace metrics_test
