// The connection zone and the value conversions of row access.
#include "platform/orm/values.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <ctime>
#include <optional>

#include "platform/core/decimal.hpp"

namespace platform::orm {
namespace {

// Type oids of the server's built-in types that the conversions tell apart.
constexpr unsigned kInt8 = 20;
constexpr unsigned kDate = 1082;
constexpr unsigned kTimestamp = 1114;
constexpr unsigned kTimestampTz = 1184;

constexpr int64_t kSecondsPerDay = 86400;

Time in_zone(Time time, const Zone& zone) { return time.at_offset(zone.offset_at(time.unix_seconds)); }

// The instant whose wall-clock reading in `zone` is `civil`: the earlier one where the reading
// is ambiguous, and for a reading that a transition skipped, the one at the offset before it.
// The offsets in force a day either side cover every transition near the reading.
Time from_wall_clock(const CivilTime& civil, const Zone& zone) {
  const int64_t wall = Time::from_civil(civil, 0).unix_seconds;
  std::optional<int64_t> best;
  for (const int64_t probe : {wall - kSecondsPerDay, wall + kSecondsPerDay}) {
    const int32_t offset = zone.offset_at(probe);
    const int64_t instant = wall - offset;
    if (zone.offset_at(instant) == offset && (!best || instant < *best)) best = instant;
  }
  if (!best) best = wall - zone.offset_at(wall - kSecondsPerDay);
  return in_zone(Time{*best, civil.nanosecond, 0}, zone);
}

// --- reading the server's ISO text forms

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool number(size_t min_digits, size_t max_digits, int64_t& value) {
    size_t digits = 0;
    value = 0;
    while (at_ < text_.size() && digits < max_digits && text_[at_] >= '0' && text_[at_] <= '9') {
      value = value * 10 + (text_[at_++] - '0');
      ++digits;
    }
    return digits >= min_digits;
  }
  bool literal(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool done() const { return at_ == text_.size(); }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

// The server writes a year before 1 as its number counted back from 1 BC, with " BC" at the end
// of the text ("0001-01-01 BC" is the first day of 1 BC). Time counts years the ISO way, in
// which 1 BC is year 0. Returns the text without the suffix.
std::string_view without_era(std::string_view text, bool& before_christ) {
  constexpr std::string_view kBeforeChrist = " BC";
  before_christ = text.size() > kBeforeChrist.size() && text.ends_with(kBeforeChrist);
  if (before_christ) text.remove_suffix(kBeforeChrist.size());
  return text;
}

bool read_date(Reader& in, CivilTime& civil) {
  int64_t month = 0, day = 0;
  if (!in.number(4, 9, civil.year) || !in.literal('-') || !in.number(2, 2, month) || !in.literal('-') ||
      !in.number(2, 2, day))
    return false;
  civil.month = static_cast<int>(month);
  civil.day = static_cast<int>(day);
  return true;
}

// Applies the era to the year and checks the date in the ISO calendar (1 BC, year 0, is a leap
// year).
bool settle_date(CivilTime& civil, bool before_christ) {
  if (before_christ) civil.year = 1 - civil.year;
  return is_valid_date(civil.year, civil.month, civil.day);
}

bool read_clock(Reader& in, CivilTime& civil, bool with_fraction) {
  int64_t hour = 0, minute = 0, second = 0;
  if (!in.number(2, 2, hour) || !in.literal(':') || !in.number(2, 2, minute) || !in.literal(':') ||
      !in.number(2, 2, second) || hour > 23 || minute > 59 || second > 59)
    return false;
  civil.hour = static_cast<int>(hour);
  civil.minute = static_cast<int>(minute);
  civil.second = static_cast<int>(second);
  if (with_fraction && in.literal('.')) {
    int64_t fraction = 0;
    Reader probe = in;
    size_t digits = 0;
    while (probe.number(1, 1, fraction)) ++digits;
    if (digits == 0 || digits > 9 || !in.number(digits, digits, fraction)) return false;
    for (size_t i = digits; i < 9; ++i) fraction *= 10;
    civil.nanosecond = static_cast<int>(fraction);
  }
  return true;
}

// "1990-05-17 07:00:00.5+07", "+05:30" or "+07:07:12" (a historical local mean time), with
// " BC" after the offset for a year before 1.
std::optional<Time> read_timestamptz(std::string_view text) {
  bool before_christ = false;
  Reader in(without_era(text, before_christ));
  CivilTime civil;
  if (!read_date(in, civil) || !in.literal(' ') || !read_clock(in, civil, true)) return std::nullopt;
  int sign = 1;
  if (in.literal('-'))
    sign = -1;
  else if (!in.literal('+'))
    return std::nullopt;
  int64_t hours = 0, minutes = 0, seconds = 0;
  if (!in.number(2, 2, hours)) return std::nullopt;
  if (in.literal(':') && !in.number(2, 2, minutes)) return std::nullopt;
  if (in.literal(':') && !in.number(2, 2, seconds)) return std::nullopt;
  if (!in.done() || !settle_date(civil, before_christ)) return std::nullopt;
  return Time::from_civil(civil, static_cast<int32_t>(sign * (hours * 3600 + minutes * 60 + seconds)));
}

// A date, or a date and a clock reading, with the era suffix when `with_era`.
std::optional<CivilTime> read_civil(std::string_view text, bool with_clock, bool with_fraction, bool with_era) {
  bool before_christ = false;
  if (with_era) text = without_era(text, before_christ);
  Reader in(text);
  CivilTime civil;
  if (!read_date(in, civil)) return std::nullopt;
  if (with_clock && (!in.literal(' ') || !read_clock(in, civil, with_fraction))) return std::nullopt;
  if (!in.done() || !settle_date(civil, before_christ)) return std::nullopt;
  return civil;
}

std::optional<Time> read_time(std::string_view text, unsigned type, const Zone& zone) {
  switch (type) {
    case kTimestampTz:
      if (auto time = read_timestamptz(text)) return in_zone(*time, zone);
      return std::nullopt;
    case kDate:  // midnight UTC of the stored day, seen from the connection zone
      if (auto civil = read_civil(text, false, false, true)) return in_zone(Time::from_civil(*civil, 0), zone);
      return std::nullopt;
    case kTimestamp:  // a wall-clock reading without zone is taken as UTC
      if (auto civil = read_civil(text, true, true, true)) return in_zone(Time::from_civil(*civil, 0), zone);
      return std::nullopt;
    default: {  // a time held as text: date and time in the connection zone, or a local date
      const Zone local = Zone::local();
      if (text.size() >= 19) {
        if (auto civil = read_civil(text.substr(0, 19), true, false, false))
          return in_zone(from_wall_clock(*civil, zone), local);
      } else if (text.size() >= 10) {
        if (auto civil = read_civil(text.substr(0, 10), false, false, false)) return from_wall_clock(*civil, local);
      }
      return std::nullopt;
    }
  }
}

// --- writing values

void append_param(Statement& statement, std::optional<std::string> text, unsigned type) {
  statement.values.push_back(std::move(text));
  statement.types.push_back(type);
}

std::string offset_text(int32_t offset) {
  const char sign = offset < 0 ? '-' : '+';
  const int32_t magnitude = offset < 0 ? -offset : offset;
  std::string text = fmt::format("{}{:02}:{:02}", sign, magnitude / 3600, magnitude / 60 % 60);
  if (magnitude % 60 != 0) text += fmt::format(":{:02}", magnitude % 60);
  return text;
}

// The instant as text at the zone's offset: "2024-03-01 10:00:00.25+07:00", or its date only.
Status append_time(Statement& statement, Time time, const Zone& zone, bool date_only) {
  if (time.is_zero()) {
    append_param(statement, std::nullopt, 0);
    return {};
  }
  const Time local = in_zone(time, zone);
  const CivilTime civil = local.civil();
  if (civil.year < 1 || civil.year > 9999)
    return Error::invalid("orm: a time outside the years 1 to 9999 cannot be stored");
  std::string text = fmt::format("{:04}-{:02}-{:02}", civil.year, civil.month, civil.day);
  if (!date_only) {
    text += fmt::format(" {:02}:{:02}:{:02}", civil.hour, civil.minute, civil.second);
    if (civil.nanosecond != 0) {
      std::string fraction = fmt::format("{:09}", civil.nanosecond);
      while (fraction.back() == '0') fraction.pop_back();
      text += "." + fraction;
    }
    text += offset_text(local.offset_seconds);
  }
  append_param(statement, std::move(text), 0);
  return {};
}

}  // namespace

int32_t Zone::offset_at(int64_t unix_seconds) const {
  switch (kind_) {
    case Kind::utc: return 0;
    case Kind::local: {
      // The C library's local time, as the log lines read it.
      const std::time_t instant = static_cast<std::time_t>(unix_seconds);
      std::tm parts{};
      if (::localtime_r(&instant, &parts) == nullptr) return 0;
      return static_cast<int32_t>(parts.tm_gmtoff);
    }
    case Kind::named:
      try {
        const auto info = zone_->get_info(date::sys_seconds{std::chrono::seconds{unix_seconds}});
        return static_cast<int32_t>(info.offset.count());
      } catch (const std::exception&) {
        return 0;
      }
  }
  return 0;
}

std::string Zone::name() const {
  switch (kind_) {
    case Kind::utc: return "UTC";
    case Kind::local: return "Local";
    case Kind::named: return std::string(zone_->name());
  }
  return "";
}

ZoneChoice choose_zone(const std::string& server_answer) {
  if (server_answer.empty()) return {Zone::utc(), std::nullopt};
  try {
    return {Zone::named(date::locate_zone(server_answer)), std::nullopt};
  } catch (const std::exception& error) {
    return {Zone::local(), std::string(error.what())};
  }
}

Time stamp_now(const Zone& zone) {
  Time now = Time::now();
  now.nanoseconds -= now.nanoseconds % 1000;
  return in_zone(now, zone);
}

Status append_value(Statement& statement, const Value& value, const Zone& zone) {
  if (auto* integer = std::get_if<int64_t>(&value)) {
    append_param(statement, std::to_string(*integer), kInt8);
    return {};
  }
  if (auto* text = std::get_if<std::string>(&value)) {
    append_param(statement, *text, 0);
    return {};
  }
  return append_time(statement, std::get<Time>(value), zone, false);
}

Status append_field(Statement& statement, const detail::FieldRef& field, ColumnKind kind, const Zone& zone) {
  if (auto* integer = std::get_if<int64_t*>(&field)) {
    append_param(statement, std::to_string(**integer), kInt8);
    return {};
  }
  if (auto* text = std::get_if<std::string*>(&field)) {
    append_param(statement, **text, 0);
    return {};
  }
  return append_time(statement, *std::get<Time*>(field), zone, kind == ColumnKind::date);
}

void assign(const detail::FieldRef& field, std::string_view cell, unsigned type, const Zone& zone) {
  if (auto* integer = std::get_if<int64_t*>(&field)) {
    int64_t value = 0;
    if (read_integer(cell, value)) **integer = value;
  } else if (auto* text = std::get_if<std::string*>(&field)) {
    **text = cell;
  } else if (auto time = read_time(cell, type, zone)) {
    *std::get<Time*>(field) = *time;
  }
}

bool read_integer(std::string_view text, int64_t& value) {
  const std::optional<int64_t> parsed = decimal::parse<int64_t>(text, decimal::Sign::plus_or_minus);
  if (parsed) value = *parsed;
  return parsed.has_value();
}

}  // namespace platform::orm
