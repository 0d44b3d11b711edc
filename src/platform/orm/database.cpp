// Databases: the pool, the connection zone, statement execution and the value conversions of
// row access.
#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <charconv>
#include <map>
#include <mutex>

#include "platform/core/log.hpp"
#include "platform/core/settings.hpp"
#include "platform/orm/orm.hpp"
#include "platform/orm/pool.hpp"

namespace platform::orm {
namespace {

// Type oids of the server's built-in types that the conversions tell apart.
constexpr Oid kInt8 = 20;
constexpr Oid kDate = 1082;
constexpr Oid kTimestamp = 1114;
constexpr Oid kTimestampTz = 1184;

// A zone pointer of nullptr stands for UTC throughout.
using Zone = const date::time_zone*;

int32_t offset_at(Zone zone, int64_t unix_seconds) {
  if (zone == nullptr) return 0;
  try {
    const auto info = zone->get_info(date::sys_seconds{std::chrono::seconds{unix_seconds}});
    return static_cast<int32_t>(info.offset.count());
  } catch (const std::exception&) {
    return 0;
  }
}

Time in_zone(Time time, Zone zone) { return time.at_offset(offset_at(zone, time.unix_seconds)); }

// The instant whose wall-clock reading in `zone` is `civil` (the earlier one when ambiguous).
Time from_wall_clock(const CivilTime& civil, Zone zone) {
  const Time as_utc = Time::from_civil(civil, 0);
  if (zone == nullptr) return as_utc;
  try {
    const date::local_seconds wall{std::chrono::seconds{as_utc.unix_seconds}};
    const auto instant = zone->to_sys(wall, date::choose::earliest);
    return in_zone(Time{instant.time_since_epoch().count(), civil.nanosecond, 0}, zone);
  } catch (const std::exception&) {
    return as_utc;
  }
}

Zone local_zone() {
  static const Zone zone = []() -> Zone {
    try {
      return date::current_zone();
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return zone;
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

bool read_date(Reader& in, CivilTime& civil) {
  int64_t month = 0, day = 0;
  if (!in.number(4, 9, civil.year) || !in.literal('-') || !in.number(2, 2, month) || !in.literal('-') ||
      !in.number(2, 2, day))
    return false;
  civil.month = static_cast<int>(month);
  civil.day = static_cast<int>(day);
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

// "1990-05-17 07:00:00.5+07" or "+05:30" or "+07:07:12" (a historical local mean time).
std::optional<Time> read_timestamptz(std::string_view text) {
  Reader in(text);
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
  if (!in.done()) return std::nullopt;  // e.g. " BC"
  return Time::from_civil(civil, static_cast<int32_t>(sign * (hours * 3600 + minutes * 60 + seconds)));
}

std::optional<CivilTime> read_civil(std::string_view text, bool with_clock, bool with_fraction) {
  Reader in(text);
  CivilTime civil;
  if (!read_date(in, civil)) return std::nullopt;
  if (with_clock && (!in.literal(' ') || !read_clock(in, civil, with_fraction))) return std::nullopt;
  if (!in.done()) return std::nullopt;
  return civil;
}

std::optional<Time> read_time(const detail::Cell& cell, Oid type, Zone zone) {
  const std::string_view text = cell.text;
  switch (type) {
    case kTimestampTz:
      if (auto time = read_timestamptz(text)) return in_zone(*time, zone);
      return std::nullopt;
    case kDate:  // midnight UTC of the stored day, seen from the connection zone
      if (auto civil = read_civil(text, false, false)) return in_zone(Time::from_civil(*civil, 0), zone);
      return std::nullopt;
    case kTimestamp:  // a wall-clock reading without zone is taken as UTC
      if (auto civil = read_civil(text, true, true)) return in_zone(Time::from_civil(*civil, 0), zone);
      return std::nullopt;
    default:  // a time held as text: date and time in the connection zone, or a local date
      if (text.size() >= 19) {
        if (auto civil = read_civil(text.substr(0, 19), true, false))
          return in_zone(from_wall_clock(*civil, zone), local_zone());
      } else if (text.size() >= 10) {
        if (auto civil = read_civil(text.substr(0, 10), false, false)) return from_wall_clock(*civil, local_zone());
      }
      return std::nullopt;
  }
}

bool read_integer(std::string_view text, int64_t& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// --- writing values

struct Param {
  std::optional<std::string> text;  // nullopt: NULL
  Oid type = 0;                     // 0: the server infers it from the statement
};

Result<CivilTime> storable_civil(Time time, Zone zone) {
  const CivilTime civil = in_zone(time, zone).civil();
  if (civil.year < 1 || civil.year > 9999) return Error{"orm: a time outside the years 1 to 9999 cannot be stored"};
  return civil;
}

std::string offset_text(int32_t offset) {
  const char sign = offset < 0 ? '-' : '+';
  const int32_t magnitude = offset < 0 ? -offset : offset;
  std::string text = fmt::format("{}{:02}:{:02}", sign, magnitude / 3600, magnitude / 60 % 60);
  if (magnitude % 60 != 0) text += fmt::format(":{:02}", magnitude % 60);
  return text;
}

// The instant as text at the zone's offset: "2024-03-01 10:00:00.25+07:00".
Result<Param> time_param(Time time, Zone zone, bool date_only) {
  if (time.is_zero()) return Param{};
  auto civil = storable_civil(time, zone);
  if (!civil) return Error{civil.error()};
  std::string text = fmt::format("{:04}-{:02}-{:02}", civil->year, civil->month, civil->day);
  if (!date_only) {
    text += fmt::format(" {:02}:{:02}:{:02}", civil->hour, civil->minute, civil->second);
    if (civil->nanosecond != 0) {
      std::string fraction = fmt::format("{:09}", civil->nanosecond);
      while (fraction.back() == '0') fraction.pop_back();
      text += "." + fraction;
    }
    text += offset_text(in_zone(time, zone).offset_seconds);
  }
  return Param{std::move(text), 0};
}

Result<Param> value_param(const Value& value, Zone zone) {
  if (auto* integer = std::get_if<int64_t>(&value)) return Param{std::to_string(*integer), kInt8};
  if (auto* text = std::get_if<std::string>(&value)) return Param{*text, 0};
  return time_param(std::get<Time>(value), zone, false);
}

Result<Param> field_param(const detail::FieldRef& field, ColumnKind kind, Zone zone) {
  if (auto* integer = std::get_if<int64_t*>(&field)) return Param{std::to_string(**integer), kInt8};
  if (auto* text = std::get_if<std::string*>(&field)) return Param{**text, 0};
  return time_param(*std::get<Time*>(field), zone, kind == ColumnKind::date);
}

std::string result_error(const PGresult* result, const PGconn* connection) {
  if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)) return primary;
  return connection_error(connection);
}

// --- the alias table

std::mutex aliases_mutex;
std::map<std::string, std::shared_ptr<Database>, std::less<>>& aliases() {
  static std::map<std::string, std::shared_ptr<Database>, std::less<>> table;
  return table;
}

}  // namespace

struct Database::State {
  State(const Settings& settings) : pool(settings.source, settings.pool_size, settings.wait_limit) {}
  Pool pool;
  Zone zone = nullptr;
  std::string zone_name = "UTC";

  Result<detail::Table> execute(const std::string& sql, const std::vector<Param>& params);
};

Result<detail::Table> Database::State::execute(const std::string& sql, const std::vector<Param>& params) {
  Result<Pool::Lease> lease = pool.acquire();
  if (!lease) return Error{lease.error()};
  std::vector<const char*> values;
  std::vector<Oid> types;
  for (const Param& param : params) {
    values.push_back(param.text ? param.text->c_str() : nullptr);
    types.push_back(param.type);
  }
  PGconn* connection = lease->get();
  std::unique_ptr<PGresult, decltype(&PQclear)> result(
      PQexecParams(connection, sql.c_str(), static_cast<int>(params.size()), types.data(), values.data(), nullptr,
                   nullptr, 0),
      &PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY)
    return Error{result_error(result.get(), connection)};

  detail::Table table;
  const int columns = PQnfields(result.get());
  for (int c = 0; c < columns; ++c) {
    table.labels.emplace_back(PQfname(result.get(), c));
    table.types.push_back(PQftype(result.get(), c));
  }
  const int rows = PQntuples(result.get());
  table.rows.resize(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    auto& cells = table.rows[static_cast<size_t>(r)];
    cells.resize(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      if (PQgetisnull(result.get(), r, c)) continue;
      cells[static_cast<size_t>(c)] = {
          false, std::string(PQgetvalue(result.get(), r, c), static_cast<size_t>(PQgetlength(result.get(), r, c)))};
    }
  }
  read_integer(PQcmdTuples(result.get()), table.affected);
  return table;
}

Database::Database(std::unique_ptr<State> state) : state_(std::move(state)) {}
Database::~Database() = default;

Result<std::shared_ptr<Database>> Database::open(const Settings& settings) {
  auto state = std::make_unique<State>(settings);
  {
    // The first connection is the ping; it goes back to the pool for later use.
    Result<Pool::Lease> ping = state->pool.acquire();
    if (!ping) return Error{ping.error()};
  }
  // A failing zone query is no error: an empty name stands for UTC.
  auto answer = state->execute("SELECT current_setting('TIMEZONE')", {});
  std::string name;
  if (answer && !answer->rows.empty() && !answer->rows[0].empty()) name = answer->rows[0][0].text;
  if (!name.empty()) {
    try {
      state->zone = date::locate_zone(name);
      state->zone_name = name;
    } catch (const std::exception& error) {
      log::orm(fmt::format("Detect DB timezone: {} {}", name, error.what()));
      state->zone = local_zone();
      state->zone_name = state->zone != nullptr ? std::string(state->zone->name()) : "UTC";
    }
  }
  return std::shared_ptr<Database>(new Database(std::move(state)));
}

std::string Database::zone_name() const { return state_->zone_name; }

Result<detail::Table> Database::fetch(std::string_view sql, const std::vector<Value>& args) {
  std::vector<Param> params;
  for (const Value& value : args) {
    auto param = value_param(value, state_->zone);
    if (!param) return Error{param.error()};
    params.push_back(std::move(*param));
  }
  return state_->execute(std::string(sql), params);
}

namespace {

// The current time as the database keeps it (whole microseconds), at the connection zone.
Time stamp_now(Zone zone) {
  Time now = Time::now();
  now.nanoseconds -= now.nanoseconds % 1000;
  return in_zone(now, zone);
}

}  // namespace

Result<int64_t> Database::insert_row(const Model& model, const std::vector<detail::FieldRef>& fields) {
  const Time now = stamp_now(state_->zone);
  std::vector<Param> params;
  int64_t* id = nullptr;
  for (size_t i = 0; i < model.columns.size(); ++i) {
    const Column& column = model.columns[i];
    if (column.kind == ColumnKind::primary_key) {
      id = std::get<int64_t*>(fields[i]);
      continue;
    }
    if (column.stamp != Stamp::none && std::get<Time*>(fields[i])->is_zero()) *std::get<Time*>(fields[i]) = now;
    auto param = field_param(fields[i], column.kind, state_->zone);
    if (!param) return Error{param.error()};
    params.push_back(std::move(*param));
  }
  auto result = state_->execute(renumber_placeholders(insert_statement(model)), params);
  if (!result) return Error{result.error()};
  if (result->rows.empty() || result->rows[0].empty() || !read_integer(result->rows[0][0].text, *id))
    return Error{"orm: the insert returned no id"};
  return *id;
}

Result<int64_t> Database::update_row(const Model& model, const std::vector<detail::FieldRef>& fields) {
  const Time now = stamp_now(state_->zone);
  std::vector<Param> params;
  std::optional<Param> id;
  for (size_t i = 0; i < model.columns.size(); ++i) {
    const Column& column = model.columns[i];
    if (column.stamp == Stamp::on_insert) continue;  // the creation time stays as stored
    if (column.stamp == Stamp::on_every_write) *std::get<Time*>(fields[i]) = now;
    auto param = field_param(fields[i], column.kind, state_->zone);
    if (!param) return Error{param.error()};
    if (column.kind == ColumnKind::primary_key)
      id = std::move(*param);
    else
      params.push_back(std::move(*param));
  }
  params.push_back(std::move(*id));
  auto result = state_->execute(renumber_placeholders(update_statement(model)), params);
  if (!result) return Error{result.error()};
  return result->affected;
}

Result<std::string> Database::select_statement(std::string_view table, std::string_view column, std::type_index type) {
  const std::string table_name = snake_case(table);
  const Model* model = find_model(table_name);
  if (model == nullptr) return Error{fmt::format("orm: no table named {}", table_name)};
  if (model->type != type) return Error{fmt::format("orm: table {} holds another record", table_name)};
  const std::string column_name = snake_case(column);
  // Built on every read by key, so plain appends rather than a formatting call per column.
  std::string statement = "SELECT ";
  bool known = false;
  for (const Column& c : model->columns) {
    if (&c != &model->columns.front()) statement += ", ";
    statement += '"';
    statement += c.name;
    statement += '"';
    known = known || c.name == column_name;
  }
  if (!known) return Error{fmt::format("orm: table {} has no column {}", table_name, column_name)};
  statement += " FROM \"";
  statement += model->table;
  statement += "\" WHERE \"";
  statement += column_name;
  statement += "\" = $1";
  return statement;
}

void Database::assign(const detail::FieldRef& field, const detail::Cell& cell, unsigned type) const {
  if (cell.null) return;
  if (auto* integer = std::get_if<int64_t*>(&field)) {
    int64_t value = 0;
    if (read_integer(cell.text, value)) **integer = value;
  } else if (auto* text = std::get_if<std::string*>(&field)) {
    **text = cell.text;
  } else if (auto time = read_time(cell, type, state_->zone)) {
    *std::get<Time*>(field) = *time;
  }
}

Status register_database(const std::string& alias, const std::string& source) {
  Database::Settings settings;
  settings.source = source;
  settings.pool_size = static_cast<int>(settings::integer("DATABASE_POOL_SIZE", 8, 1, 1000));
  auto opened = Database::open(settings);
  if (!opened) {
    log::orm(fmt::format("register db Ping `{}`, {}", alias, opened.error()));
    return Error{opened.error()};
  }
  std::lock_guard lock(aliases_mutex);
  if (!aliases().emplace(alias, std::move(*opened)).second)
    return Error{fmt::format("orm: DataBase alias name `{}` already registered", alias)};
  return {};
}

std::shared_ptr<Database> database(std::string_view alias) {
  std::lock_guard lock(aliases_mutex);
  const auto found = aliases().find(alias);
  return found == aliases().end() ? nullptr : found->second;
}

}  // namespace platform::orm
