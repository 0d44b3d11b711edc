// Financing transactions: the data part and the row record of table "transaksis".
#pragma once

#include <cstdint>
#include <string>

#include "platform/json/describe.hpp"

namespace models {

struct Transaksi {
  int64_t Id_konsumen = 0;
  std::string No_kontrak;
  int64_t Otr = 0;
  int64_t Admin_fee = 0;
  int64_t Jml_cicilan = 0;
  int64_t Jml_bunga = 0;
  std::string Nama_aset;
};
BOOST_DESCRIBE_STRUCT(Transaksi, (), (Id_konsumen, No_kontrak, Otr, Admin_fee, Jml_cicilan, Jml_bunga, Nama_aset))

struct Transaksis {
  int64_t Id = 0;
  platform::Embedded<models::Transaksi> Transaksi;
  platform::Time Created_date;
  platform::Time Updated_date;

  static std::string TableName() { return "transaksis"; }
};
BOOST_DESCRIBE_STRUCT(Transaksis, (), (Id, Transaksi, Created_date, Updated_date))

// The transaction side of a transaction-with-consumer join row; it has no table.
struct TransaksiWIdTrans {
  int64_t Id_transaksi = 0;
  platform::Embedded<models::Transaksi> Transaksi;
};
BOOST_DESCRIBE_STRUCT(TransaksiWIdTrans, (), (Id_transaksi, Transaksi))

}  // namespace models
