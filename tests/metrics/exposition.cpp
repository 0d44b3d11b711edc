/*
 * Checks a metrics text line by line and collects its samples, stopping at the first broken rule.
 * read_exposition hands each sample line to parse_sample, which cuts pieces off the front of a
 * shrinking view, and then assigns the sample to a family. A TYPE line has to come before the
 * samples it describes, because family_of and the checks by kind use the types read so far.
 * Histogram samples are also gathered per series and judged by check_histograms after the last
 * line, since their parts arrive on separate lines. series_key gives a series one spelling,
 * whatever order its labels came in.
 */
#include "metrics/exposition.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics_test {
namespace {

// Plain character ranges keep the answer independent of the locale. Colons are allowed in metric
// names but not in label names.
bool name_start(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
bool name_char(char c, bool colon) { return name_start(c, colon) || (c >= '0' && c <= '9'); }

// Takes a metric name (colons allowed) or a label name from the front of `rest`.
std::optional<std::string> take_name(std::string_view& rest, bool colon) {
  // `rest` is left untouched on failure; on success it begins right after the name, so "a_total{b"
  // leaves "{b".
  if (rest.empty() || !name_start(rest.front(), colon)) return std::nullopt;
  size_t n = 1;
  while (n < rest.size() && name_char(rest[n], colon)) ++n;
  std::string name(rest.substr(0, n));
  rest.remove_prefix(n);
  return name;
}

// A sample value or `le` bound: a decimal float, +Inf, -Inf or NaN.
std::optional<double> parse_float(std::string_view text) {
  // The special values are matched by exact spelling before strtod, which would accept others such
  // as "infinity" or "nan".
  if (text == "+Inf" || text == "Inf") return INFINITY;
  if (text == "-Inf") return -INFINITY;
  if (text == "NaN") return NAN;
  // Keeps out what strtod would also take, such as leading blanks or the hexadecimal 0x10. Texts
  // like "1e" pass this filter but fail below, because strtod stops before the "e".
  if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string_view::npos) return std::nullopt;
  // strtod needs a terminating NUL, which a string_view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // spoil a good value. "1e999" is refused this way.
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || errno == ERANGE) return std::nullopt;
  return value;
}

// Label values and help texts allow exactly three escapes.
std::optional<std::string> unescape(std::string_view text, bool quote_allowed) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') return std::nullopt;
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    // Steps to the character after the backslash; a backslash at the very end has none and is
    // refused.
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case '"':
        // An escaped quote is valid in a label value but not in a help text.
        if (!quote_allowed) return std::nullopt;
        out.push_back('"');
        break;
      default: return std::nullopt;
    }
  }
  return out;
}

// Reverses unescape for label values. Keys built from escaped values stay unambiguous, since a
// quote inside a value cannot be taken for its end.
std::string escape(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out.push_back(c);
  }
  return out;
}

// One parsed line. Label values are stored unescaped and in label-name order; a timestamp is
// checked but not kept.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

platform::Result<Sample> parse_sample(std::string_view rest) {
  Sample sample;
  auto name = take_name(rest, true);
  if (!name) return platform::Error::invalid("no metric name");
  sample.name = *name;
  if (!rest.empty() && rest.front() == '{') {
    rest.remove_prefix(1);
    // A comma may be followed directly by the closing brace, so {b="1",} is accepted, as is an
    // empty {}.
    while (!rest.empty() && rest.front() != '}') {
      auto label = take_name(rest, false);
      if (!label) return platform::Error::invalid("bad label name");
      // Prometheus reserves label names that begin with two underscores for internal use.
      if (label->starts_with("__")) return platform::Error::invalid("reserved label name " + *label);
      if (!rest.starts_with("=\"")) return platform::Error::invalid("label " + *label + " without =\"");
      rest.remove_prefix(2);
      // A backslash skips two characters, so an escaped quote does not end the value: for x\"y"
      // the index goes 0, 1, 3, 4. A backslash as the last character moves `end` one past the
      // size, which is why the check below uses >=.
      size_t end = 0;
      while (end < rest.size() && rest[end] != '"') end += rest[end] == '\\' ? 2 : 1;
      if (end >= rest.size()) return platform::Error::invalid("unterminated label value");
      auto value = unescape(rest.substr(0, end), true);
      if (!value) return platform::Error::invalid("bad escape in label value");
      // emplace keeps the first value and reports false when the label is already there.
      if (!sample.labels.emplace(*label, *value).second) return platform::Error::invalid("label " + *label + " twice");
      rest.remove_prefix(end + 1);
      if (!rest.empty() && rest.front() == ',')
        rest.remove_prefix(1);
      else if (rest.empty() || rest.front() != '}')
        return platform::Error::invalid("labels not separated by a comma");
    }
    // The loop also stops when the text runs out, as in `a{` or after a last comma.
    if (rest.empty()) return platform::Error::invalid("unterminated label set");
    rest.remove_prefix(1);
  }
  if (!rest.starts_with(' ')) return platform::Error::invalid("no blank before the value");
  // Takes exactly one blank. With two, the next find returns 0 and parse_float refuses the empty
  // text.
  rest.remove_prefix(1);
  // Without a timestamp this is npos, and substr then takes all that is left as the value.
  const auto blank = rest.find(' ');
  auto value = parse_float(rest.substr(0, blank));
  if (!value) return platform::Error::invalid("bad value '" + std::string(rest.substr(0, blank)) + "'");
  sample.value = *value;
  if (blank != std::string_view::npos) {
    const auto stamp = rest.substr(blank + 1);
    if (stamp.empty() || stamp.find_first_not_of("-0123456789") != std::string_view::npos) {
      return platform::Error::invalid("bad timestamp");
    }
  }
  return sample;
}

// The map iterates in label-name order, so {b="2",a="1"} and {a="1",b="2"} give the same key.
std::string series_key(const std::string& name, const std::map<std::string, std::string>& labels) {
  if (labels.empty()) return name;
  std::string key = name + "{";
  bool first = true;
  for (const auto& [label, value] : labels) {
    key += fmt::format("{}{}=\"{}\"", first ? "" : ",", label, escape(value));
    first = false;
  }
  return key + "}";
}

// The family a sample belongs to: a histogram's or summary's suffixed series belong to the base.
std::string family_of(const std::string& name, const std::map<std::string, std::string>& types) {
  // A name with its own TYPE is its own family, even if it ends in _count or _sum.
  if (types.contains(name)) return name;
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (!name.ends_with(suffix)) continue;
    const std::string base = name.substr(0, name.size() - suffix.size());
    auto type = types.find(base);
    // A suffix counts only if the base was declared with a fitting type; a summary has no _bucket
    // series. With d_seconds declared a histogram, d_seconds_bucket belongs to d_seconds;
    // undeclared, it stays a family of its own.
    if (type != types.end() && (type->second == "histogram" || (type->second == "summary" && suffix != "_bucket"))) {
      return base;
    }
  }
  return name;
}

// Buckets of one histogram series: ascending bounds, cumulative counts, +Inf last and equal to
// _count, and a _sum.
struct HistogramSeries {
  // Pairs of le bound and cumulative count, in the order of the text, which check_histograms
  // relies on.
  std::vector<std::pair<double, double>> buckets;
  // Optional, so that a missing line is told apart from a value of 0.
  std::optional<double> count;
  std::optional<double> sum;
};

platform::Status check_histograms(const std::map<std::string, HistogramSeries>& histograms) {
  for (const auto& [key, series] : histograms) {
    // Has to come first: back() below needs at least one bucket, and the count is dereferenced.
    if (series.buckets.empty() || !series.count || !series.sum) {
      return platform::Error::invalid(key + ": a histogram needs buckets, _sum and _count");
    }
    for (size_t i = 1; i < series.buckets.size(); ++i) {
      if (series.buckets[i].first <= series.buckets[i - 1].first)
        return platform::Error::invalid(key + ": le not ascending");
      if (series.buckets[i].second < series.buckets[i - 1].second) {
        return platform::Error::invalid(key + ": bucket counts not cumulative");
      }
    }
    if (!std::isinf(series.buckets.back().first)) return platform::Error::invalid(key + ": no +Inf bucket");
    // Cumulative counts end with every observation in the +Inf bucket, so it has to equal _count.
    if (series.buckets.back().second != *series.count)
      return platform::Error::invalid(key + ": +Inf bucket differs from _count");
  }
  return platform::Status::success();
}

}  // namespace

platform::Result<Exposition> read_exposition(const std::string& text) {
  // Also makes the loop work: every line, the last included, now has a line end for find to hit.
  // An empty text is valid and gives an empty result.
  if (!text.empty() && text.back() != '\n') return platform::Error::invalid("the text does not end with a line end");
  Exposition result;
  std::set<std::string> helped;
  std::set<std::string> finished;  // families whose samples are over
  std::string current;             // the family of the samples just read
  std::map<std::string, HistogramSeries> histograms;
  size_t number = 0;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    ++number;
    // Captures by reference, so a message carries the current line number and text. Blank lines
    // are counted too.
    const auto fail = [&](const std::string& why) {
      return platform::Error::invalid(fmt::format("line {}: {}: {}", number, why, line));
    };
    if (line.empty()) continue;
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      // Both prefixes are seven characters long, so one cut serves HELP and TYPE; line[2] then
      // tells them apart.
      std::string_view rest = line.substr(7);
      auto name = take_name(rest, true);
      if (!name || !rest.starts_with(' ')) return fail("bad HELP or TYPE line");
      rest.remove_prefix(1);
      // The family being read enters `finished` only when another one starts, so both have to be
      // checked.
      if (*name == current || finished.contains(*name)) return fail("HELP or TYPE after the family's samples");
      if (line[2] == 'H') {
        if (!helped.insert(*name).second) return fail("second HELP");
        if (!unescape(rest, false)) return fail("bad escape in HELP");
      } else {
        static const std::set<std::string_view> kTypes = {"counter", "gauge", "histogram", "summary", "untyped"};
        if (!kTypes.contains(rest)) return fail("unknown type");
        if (!result.types.emplace(*name, std::string(rest)).second) return fail("second TYPE");
      }
      continue;
    }
    if (line.starts_with('#')) continue;  // a comment
    auto sample = parse_sample(line);
    if (!sample) return fail(sample.error());
    const std::string family = family_of(sample->name, result.types);
    // A change of family closes the previous one. With samples of a, b and a again, the third line
    // finds a in `finished` and is refused.
    if (family != current) {
      if (finished.contains(family)) return fail("samples of a family not together");
      if (!current.empty()) finished.insert(current);
      current = family;
    }
    const auto type = result.types.find(family);
    const std::string kind = type == result.types.end() ? "untyped" : type->second;
    // NaN needs its own test, since NaN < 0 is false.
    if (kind == "counter" && (sample->value < 0 || std::isnan(sample->value))) return fail("negative counter");
    if (kind == "histogram") {
      // A copy, because `le` is erased from it while the sample's own labels must stay whole for
      // the key further down.
      auto labels = sample->labels;
      std::optional<double> le;
      if (sample->name == family + "_bucket") {
        auto bound = labels.find("le");
        if (bound == labels.end()) return fail("bucket without le");
        le = parse_float(bound->second);
        if (!le) return fail("bad le");
        labels.erase(bound);
      } else if (labels.contains("le")) {
        return fail("le outside a bucket");
      }
      // Keyed by the family name and the labels without `le`, so that buckets, _sum and _count of
      // one series meet in one entry, such as d_seconds{route="/a"}.
      HistogramSeries& series = histograms[series_key(family, labels)];
      if (le)
        series.buckets.emplace_back(*le, sample->value);
      else if (sample->name == family + "_count")
        series.count = sample->value;
      else if (sample->name == family + "_sum")
        series.sum = sample->value;
      else
        return fail("a histogram's sample is _bucket, _sum or _count");
    }
    // This key keeps the suffix and `le`. A repeated series is refused even with an equal value or
    // another timestamp.
    if (!result.samples.emplace(series_key(sample->name, sample->labels), sample->value).second) {
      return fail("the same series twice");
    }
  }
  // These errors name the series instead of a line, since a missing part has no line of its own.
  if (auto checked = check_histograms(histograms); !checked) return platform::Error::invalid(checked.error());
  return result;
}

}  // namespace metrics_test
