// platform::Time: an instant with nanosecond resolution together with the UTC offset of the
// zone in which it is expressed. The default value is the zero time (0001-01-01T00:00:00Z),
// which means "no time set". Civil-calendar helpers convert between instants and dates in the
// proleptic Gregorian calendar for any year a 64-bit count of seconds can hold.
#pragma once

#include <compare>
#include <cstdint>

namespace platform {

struct CivilTime {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
};

struct Time {
  // Seconds of 0001-01-01T00:00:00Z counted from the Unix epoch.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanoseconds = 0;     // 0..999'999'999
  int32_t offset_seconds = 0;  // UTC offset of the zone the time is expressed in

  bool is_zero() const { return unix_seconds == kZeroUnixSeconds && nanoseconds == 0; }

  // The same instant expressed at another UTC offset.
  Time at_offset(int32_t offset) const { return Time{unix_seconds, nanoseconds, offset}; }

  // The wall-clock reading of this time at its own offset.
  CivilTime civil() const;

  // The instant whose wall-clock reading at `offset` is `civil`.
  static Time from_civil(const CivilTime& civil, int32_t offset = 0);

  // The current instant, expressed in UTC.
  static Time now();

  // Instants compare equal whatever offset they are expressed at.
  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_seconds == b.unix_seconds && a.nanoseconds == b.nanoseconds;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.unix_seconds <=> b.unix_seconds; c != 0) return c;
    return a.nanoseconds <=> b.nanoseconds;
  }
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t year, int month, int day);
void civil_from_days(int64_t days, int64_t& year, int& month, int& day);
bool is_valid_date(int64_t year, int month, int day);

}  // namespace platform
