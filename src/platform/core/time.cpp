/*
 * Converts between instants and calendar dates in integer arithmetic. Time::civil() adds the
 * offset, splits off whole days and hands them to civil_from_days(); from_civil() goes the other
 * way through days_from_civil(). Neither checks its date; that is left to is_valid_date().
 */
#include "platform/core/time.hpp"

#include <chrono>

namespace platform {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Rounds down where / truncates: floor_div(-1, 86400) is -1, so the second before 1970 falls on
// the previous day at 23:59:59.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// Howard Hinnant's days_from_civil / civil_from_days, valid for the whole int64 day range we use.
int64_t days_from_civil(int64_t y, int m, int d) {
  // Years run from March here, which puts the leap day last; January and February count to the
  // year before.
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the days in 400 years, 719468 those from 0000-03-01 to 1970-01-01.
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t& year, int& month, int& day) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  // The last term matters only on an era's final day: 146096 gives 145999 / 365 = 399, not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2);
}

bool is_valid_date(int64_t year, int month, int day) {
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int last = month == 2 && leap ? 29 : kDays[month - 1];
  return day <= last;
}

CivilTime Time::civil() const {
  const int64_t local = unix_seconds + offset_seconds;
  const int64_t days = floor_div(local, kSecondsPerDay);
  const int64_t second_of_day = local - days * kSecondsPerDay;
  CivilTime c;
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(second_of_day / 3600);
  c.minute = static_cast<int>(second_of_day / 60 % 60);
  c.second = static_cast<int>(second_of_day % 60);
  c.nanosecond = nanoseconds;
  return c;
}

Time Time::from_civil(const CivilTime& c, int32_t offset) {
  const int64_t days = days_from_civil(c.year, c.month, c.day);
  const int64_t local = days * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second;
  return Time{local - offset, c.nanosecond, offset};
}

Time Time::now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Rounding down keeps the nanoseconds from going negative before 1970.
  return Time{floor_div(ns, 1'000'000'000), static_cast<int32_t>(ns - floor_div(ns, 1'000'000'000) * 1'000'000'000), 0};
}

}  // namespace platform
