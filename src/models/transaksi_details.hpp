// Instalments: the data part and the row record of table "transaksi_details". The field
// Id_Transaksi keeps its capital T, which gives its column the name id__transaksi.
#pragma once

#include <cstdint>
#include <string>

#include "platform/json/describe.hpp"

namespace models {

struct Transaksi_detail {
  int64_t Id_Transaksi = 0;
  int64_t Bulan = 0;
  int64_t Cicilan = 0;
};
BOOST_DESCRIBE_STRUCT(Transaksi_detail, (), (Id_Transaksi, Bulan, Cicilan))

struct Transaksi_details {
  int64_t Id = 0;
  platform::Embedded<models::Transaksi_detail> Transaksi_detail;
  platform::Time Created_date;
  platform::Time Updated_date;

  static std::string TableName() { return "transaksi_details"; }
};
BOOST_DESCRIBE_STRUCT(Transaksi_details, (), (Id, Transaksi_detail, Created_date, Updated_date))

}  // namespace models
