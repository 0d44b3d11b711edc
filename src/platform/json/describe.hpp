// Record descriptions. A record is a plain struct described once with BOOST_DESCRIBE_STRUCT; the
// JSON writer and reader, the ORM's columns and its row mapping are generic over that
// description. Field types a record may hold:
//   int64_t, std::string, platform::Time,
//   another described record (a nested value: a JSON object of its own),
//   platform::Embedded<R> (R's fields belong to the outer record in place, at this position),
//   platform::List<R> (an ordered list; std::nullopt is a list that was never filled).
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/core/time.hpp"

namespace platform {

// An embedded record part: its fields are the outer record's own, and it stays addressable (and
// copyable) as a whole under its member name.
template <class T>
struct Embedded : T {
  Embedded() = default;
  Embedded(const T& part) : T(part) {}
  Embedded& operator=(const T& part) {
    static_cast<T&>(*this) = part;
    return *this;
  }
};

template <class T>
using List = std::optional<std::vector<T>>;

template <class T>
struct is_embedded : std::false_type {};
template <class T>
struct is_embedded<Embedded<T>> : std::true_type {
  using part = T;
};
template <class T>
inline constexpr bool is_embedded_v = is_embedded<T>::value;

template <class T>
struct is_list : std::false_type {};
template <class T>
struct is_list<std::optional<std::vector<T>>> : std::true_type {
  using element = T;
};
template <class T>
inline constexpr bool is_list_v = is_list<T>::value;

template <class T>
inline constexpr bool is_record_v = boost::describe::has_describe_members<T>::value && !is_embedded_v<T>;

// Calls f(name, member) for each described member of `record`, in declaration order.
template <class Record, class F>
void for_each_member(Record& record, F&& f) {
  using Plain = std::remove_const_t<Record>;
  using Members = boost::describe::describe_members<Plain, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto d) { f(std::string_view(d.name), record.*d.pointer); });
}

}  // namespace platform
