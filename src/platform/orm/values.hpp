// Internal to the orm module. The connection zone and the conversions between the texts the
// server reads and writes and the values of records and statements. Pure functions of their
// arguments (and, for the local zone, of the C library's idea of local time); any thread may
// call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/orm/orm.hpp"

namespace date {
class time_zone;
}

namespace platform::orm {

// The zone stored times are converted through: UTC, a zone of the zone database, or the
// process's local zone as the C library keeps it (TZ, else the machine's), the zone of the log
// lines.
class Zone {
 public:
  static Zone utc() { return Zone(Kind::utc, nullptr); }
  static Zone local() { return Zone(Kind::local, nullptr); }
  static Zone named(const date::time_zone* zone) { return Zone(Kind::named, zone); }

  // The zone's UTC offset at the instant, in seconds; 0 where the zone has no answer.
  int32_t offset_at(int64_t unix_seconds) const;
  // "UTC", the zone database's name, or "Local".
  std::string name() const;

 private:
  enum class Kind { utc, local, named };
  Zone(Kind kind, const date::time_zone* zone) : kind_(kind), zone_(zone) {}
  Kind kind_;
  const date::time_zone* zone_;
};

// The zone named by the server's answer: UTC for an empty name, the zone database's zone, or,
// when the name does not load here, the local zone and the loader's error text.
struct ZoneChoice {
  Zone zone;
  std::optional<std::string> load_error;
};
ZoneChoice choose_zone(const std::string& server_answer);

// The current time as the database keeps it (whole microseconds), at the zone's offset.
Time stamp_now(const Zone& zone);

// Statement arguments: integers as 64-bit integers, texts unchanged, times as text with their
// offset at the zone (a date column gets the calendar date as it reads there), the zero time as
// NULL. Fails for a time outside the years 1 to 9999 at the zone.
Status append_value(Statement& statement, const Value& value, const Zone& zone);
Status append_field(Statement& statement, const detail::FieldRef& field, ColumnKind kind, const Zone& zone);

// Stores the text of a cell that is not NULL (of the given type oid) in a field by the read rules;
// a value that does not convert leaves the field alone.
void assign(const detail::FieldRef& field, std::string_view cell, unsigned type, const Zone& zone);

bool read_integer(std::string_view text, int64_t& value);

}  // namespace platform::orm
