// Consumers: the data part a client supplies and the row record of table "konsumens".
#pragma once

#include <cstdint>
#include <string>

#include "platform/json/describe.hpp"

namespace models {

struct Konsumen {
  std::string Email;
  std::string Nik;
  std::string Full_name;
  std::string Legal_name;
  std::string Place_birth;
  int64_t Salary = 0;
  std::string Foto_ktp;
  std::string Foto_selfie;

  bool operator==(const Konsumen&) const = default;
};
BOOST_DESCRIBE_STRUCT(Konsumen, (), (Email, Nik, Full_name, Legal_name, Place_birth, Salary, Foto_ktp, Foto_selfie))

struct Konsumens {
  int64_t Id = 0;
  platform::Embedded<models::Konsumen> Konsumen;
  platform::Time Date_birth;  // a calendar date in the table
  platform::Time Created_date;
  platform::Time Updated_date;

  static std::string TableName() { return "konsumens"; }
};
BOOST_DESCRIBE_STRUCT(Konsumens, (), (Id, Konsumen, Date_birth, Created_date, Updated_date))

// The consumer side of a transaction-with-consumer join row; it has no table.
struct KonsumensWIdKons {
  int64_t Konsumen_id = 0;
  platform::Embedded<models::Konsumen> Konsumen;
};
BOOST_DESCRIBE_STRUCT(KonsumensWIdKons, (), (Konsumen_id, Konsumen))

}  // namespace models
